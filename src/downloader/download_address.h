#pragma once

#include <optional>
#include <string>

// What an address is read by: the hub, the mirror setting and whether hub
// addresses go to the mirror. Taken once from the settings a download goes by.
struct AddressRules {
    std::string hub_host;
    std::string mirror_setting;
    bool use_mirror = false;
};

// A file's address, read once where a download is added; what the download
// needs of it travels down as this value, so nothing below reads the text
// again.
struct DownloadAddress {
    // As the user gave it, in the one form addresses are recorded in (see
    // `normal_address`): with or without "https://", it is one download.
    std::string typed;
    // The address carried a user name or password: it was dropped, never
    // sent, stored or logged.
    bool dropped_credentials = false;
    std::string fetched;  // the download address (blob → resolve), on the mirror when it is on
    std::string file_name;  // the name the address gives the file
    // For a model's file on the hub or the mirror: "{org}/{model}/{path}",
    // where it lands with model folders on. A path that would leave the
    // model's folder leaves it empty and says why in `model_key_problem`.
    std::optional<std::string> model_key;
    std::string model_key_problem;
};

// An address as it is recorded and compared: one without a scheme is
// https:// whatever its host, the scheme and the host in lower case, the
// scheme's own port left out, and a user name or password taken out. Text
// that is no address comes back as it was, for the checks to refuse.
std::string normal_address(const std::string& typed);

// Reads `typed` by `rules`. Throws std::invalid_argument, with the message
// for the user, for what cannot be downloaded: a model's page, another
// scheme than http or https, a malformed address.
DownloadAddress read_download_address(const std::string& typed, const AddressRules& rules);

// "{org}/{model}/{path}" of a hub or mirror address ".../{org}/{model}/
// resolve/{rev}/{path}", sub-folders of {path} kept; nullopt for any other.
// Throws std::invalid_argument (message for the user) for a path that would
// leave the model folder.
std::optional<std::string> model_file_path(const std::string& address, const std::string& hub_host,
                                           const std::string& mirror_setting);

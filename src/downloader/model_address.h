#pragma once

#include <optional>
#include <string>

// A model on the hub, as a page address or quorlin-dl's short form names it.
// Pure: the hub host and the mirror setting are passed in, as for the file
// address rules beside it (address_rules.h).
struct ModelRef {
    std::string org;
    std::string model;
    // The branch, tag or commit asked for; "" when the address names none
    // (the hub's default, "main", is then asked for).
    std::string revision;
    // One folder of the model ("onnx", "onnx/fp16") from a ".../tree/{rev}/
    // {folder}" address; "" for the whole model.
    std::string folder;
    // Where the page was: "https://{host}" with its port when it names one
    // ("https://quorlin.co:8443"); the listing and the files are asked there.
    // Empty for a short form "org/model", which means the hub.
    std::string origin = "";

    std::string revision_or_main() const { return revision.empty() ? "main" : revision; }
    // "org/model", or "org/model@rev" when a revision was named.
    std::string shown() const;
};

// A model's page on the hub or the mirror: "https://{host}/{org}/{model}",
// ".../tree/{rev}" or ".../tree/{rev}/{folder}" (query and fragment ignored,
// one trailing slash allowed). nullopt for anything else, a file's page
// included. The names are checked as folder names, since {org}/{model} becomes
// one on disk.
std::optional<ModelRef> model_page(const std::string& url, const std::string& hub_host,
                                   const std::string& mirror_setting);

// quorlin-dl's "ORG/MODEL" or "ORG/MODEL@REV". Throws std::invalid_argument
// with the reason, in Chinese, for anything else.
ModelRef model_short_form(const std::string& text);

// Whether `name` may be an organisation's or a model's name: letters, digits,
// ".", "-" and "_", not "." or "..".
bool is_model_name(const std::string& name);

// The listing of the model's files at its revision, on `host` (the hub, or
// the mirror's host when downloads go there).
std::string model_listing_address(const std::string& host, const ModelRef& model);

// One file of the model at one commit: "https://{host}/{org}/{model}/resolve/
// {commit}/{path}", each path segment percent-encoded. The commit, never a
// branch name, so every file of one download comes from one revision.
std::string model_file_address(const std::string& host, const ModelRef& model, const std::string& commit,
                               const std::string& path);

// RFC 3986: everything but the unreserved characters as %XX.
std::string percent_encode(const std::string& text);

#pragma once

#include <string>

// The rules that turn an address as the user gave it into the one a
// download asks for. Pure: the hub host and the mirror setting are passed in,
// so the engine, the download owner and quorlin-dl apply the same rules.

// The mirror setting without white space, scheme or trailing slashes
// ("https://mirror.example/" gives "mirror.example"); may keep a port.
std::string clean_mirror(const std::string& mirror_setting);

// The mirror's host name alone, lower case; "" when the setting names none.
std::string mirror_host(const std::string& mirror_setting);

// A file's page on the hub or the mirror ("/blob/main/") becomes its
// download address ("/resolve/main/"). Host names are compared exactly
// (ignoring case), on the host a request would connect to: a hub name inside
// another host's name, path or query is text, not the hub.
std::string normalize_address(const std::string& url, const std::string& hub_host, const std::string& mirror_setting);

// Whether the address is a model's page on the hub or the mirror
// ("{org}/{model}", "…/tree/{rev}", "…/tree/{rev}/{folder}") rather than a
// file's.
bool is_model_page(const std::string& url, const std::string& hub_host, const std::string& mirror_setting);

// The normalised address, moved from the hub to the mirror when `use_mirror`.
std::string address_with_mirror(const std::string& url, const std::string& hub_host,
                                const std::string& mirror_setting, bool use_mirror);

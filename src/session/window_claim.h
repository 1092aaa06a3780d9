#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.h"

// One window per settings folder: two windows on the same settings file
// would each keep their own list of downloads and overwrite each other's
// settings. The claim is a lock on a file beside the settings file, held
// while the returned descriptor is open (and let go by the kernel when the
// process dies, however it dies). nullopt when another process holds it;
// a folder where no lock can be made is no reason to refuse a window.
std::optional<UniqueFd> claim_settings_folder(const std::string& settings_file);

// The folder of the settings file, absolute, for the message to the user.
std::string settings_folder(const std::string& settings_file);

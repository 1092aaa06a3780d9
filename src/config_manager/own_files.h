#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config_manager/config_manager.h"

// How records name a download's folder, and the free name beside a taken one.

// The folder as records keep it: absolute, so that a front end started in
// another working folder reads the same place.
std::string record_folder(const std::string& folder);

// Whether two folder texts name the same folder ("a/b", "a/b/", an absolute
// form, a link to it).
bool is_same_folder(const std::string& a, const std::string& b);

// "name (1).ext", "name (2).ext", ...: the first with no file in `folder`
// and not `taken` (by a download that has not written its file yet).
std::string free_file_name(const std::string& folder, const std::string& filename,
                           const std::function<bool(const std::string&)>& taken = {});

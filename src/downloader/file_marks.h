#pragma once

#include <string>

// The read-only mark of a partial file: on while its task is paused, stopped
// or failed, so nothing else appends to it by accident. Both give false and
// print a line when the permissions cannot be changed; no file is no error.
bool set_file_readonly(const std::string& filepath);
bool set_file_writable(const std::string& filepath);

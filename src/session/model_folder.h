#pragma once

#include <string>

#include "downloader/download_address.h"

// Where a download lands relative to the download folder, which is also the
// key rows, history and unfinished records know it by.
//
// With model folders on, a hub or mirror address ".../{org}/{model}/resolve/
// {rev}/{path}" gives "{org}/{model}/{path}", sub-folders of {path} kept.
// Every other address, and any address with the setting off, gives the plain
// file name; a `name` the user gave (a relative path, checked by the engine)
// replaces the plain file name, or the path inside the model's folder
// ("{org}/{model}/{name}"). Throws std::invalid_argument (message for the
// user) for a model's address whose path would leave the model folder.
std::string download_file_key(const DownloadAddress& address, const std::string& name, bool model_folders);

// The model's own folder, "{org}/{model}", of a model key
// ("{org}/{model}/{path}"); "" for a text that is none.
std::string model_folder_of(const std::string& model_key);

#include "session/model_folder.h"

#include <stdexcept>

std::string download_file_key(const DownloadAddress& address, const std::string& name, bool model_folders) {
    if (model_folders) {
        if (!address.model_key_problem.empty()) throw std::invalid_argument(address.model_key_problem);
        if (const auto& key = address.model_key) {
            if (name.empty()) return *key;
            // A name the user gave takes the file's place in its model's
            // folder: two models' renamed files stay apart as their own do.
            // A name already inside it stays (a key given back, on a retry
            // or from quorlin-dl's own check, is not nested again).
            const std::string folder = model_folder_of(*key) + "/";
            return name.rfind(folder, 0) == 0 ? name : folder + name;
        }
    }
    if (!name.empty()) return name;
    return address.file_name;
}

std::string model_folder_of(const std::string& model_key) {
    const size_t org_end = model_key.find('/');
    const size_t model_end = org_end == std::string::npos ? org_end : model_key.find('/', org_end + 1);
    return model_end == std::string::npos ? std::string() : model_key.substr(0, model_end);
}

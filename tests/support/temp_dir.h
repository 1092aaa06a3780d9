#pragma once

#include <filesystem>
#include <string>

namespace quorlin::test {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes. Read-only marks inside are lifted first so removal
// works for a non-root user too.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace quorlin::test

#pragma once
// Helpers shared by the splitter's test programs: a fresh temporary working directory for tests
// that touch the dump file, the count of open file descriptors, and file reading.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace korvo_test {

// Makes a new empty directory the current one for the scope's life, then returns to the previous
// directory and removes it with its contents.
class ScopedTempDir {
  public:
    ScopedTempDir() : previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvo-filter-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
            std::filesystem::current_path(path);
        }
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        if (!path.empty()) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
            std::filesystem::remove_all(path, ignored);
        }
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    bool ok() const { return !path.empty(); }
    const std::filesystem::path& Path() const { return path; }

  private:
    std::filesystem::path previous;
    std::filesystem::path path;
};

// Open descriptors of this process; the directory walk's own descriptor counts every time.
inline int OpenFileDescriptors() {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The whole file, or nothing when it cannot be read.
inline std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

}  // namespace korvo_test

#pragma once
// A registry store of its own for one test: a fresh directory, KORVO_REGISTRY pointing into it
// for the test's lifetime, and the directory removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvo::testing {

class TempRegistry {
  public:
    TempRegistry() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/korvo-registry-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
        }
        path_ = dir_ + "/registry";
        setenv("KORVO_REGISTRY", path_.c_str(), 1);
    }
    ~TempRegistry() {
        unsetenv("KORVO_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& Dir() const { return dir_; }
    const std::string& Path() const { return path_; }

    // The file's bytes; empty when it does not exist.
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(std::string_view text) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace korvo::testing

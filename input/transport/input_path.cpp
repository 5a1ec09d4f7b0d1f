#include "input/transport/input_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvo::input {

OpenError OpenInputPath(const std::string& path, std::unique_ptr<ByteReader>* reader,
                        std::string* message) {
    reader->reset();
    if (path == "-") {
        *reader = std::make_unique<ByteReader>(stdin, -1, false);
        return OpenError::kOk;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        *message = path + (missing ? std::string(": no such file")
                                   : ": " + std::string(std::strerror(errno)));
        return missing ? OpenError::kMissingInput : OpenError::kUnreadableInput;
    }
    if (S_ISDIR(st.st_mode)) {
        *message = path + ": is a directory";
        return OpenError::kUnreadableInput;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *message = path + ": cannot open: " + std::strerror(errno);
        return OpenError::kUnreadableInput;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_size == 0) {
        std::fclose(file);
        *message = path + ": the file is empty";
        return OpenError::kEmptyInput;
    }
    *reader = std::make_unique<ByteReader>(
        file, regular ? static_cast<std::int64_t>(st.st_size) : -1, regular);
    return OpenError::kOk;
}

}  // namespace korvo::input

#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/utf8.h"
#include "platform/win32.h"

namespace korvo::registry {

namespace {

constexpr std::string_view kHeader = "KORVO REGISTRY 1";
constexpr std::string_view kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                       "HKEY_LOCAL_MACHINE"};
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool ParseHexByte(std::string_view text, std::size_t at, char* out) {
    if (at + 2 > text.size()) {
        return false;
    }
    const int hi = HexValue(text[at]);
    const int lo = HexValue(text[at + 1]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    *out = static_cast<char>((hi << 4) | lo);
    return true;
}

void AppendHexByte(std::string* out, unsigned char byte) {
    out->push_back(kHexDigits[byte >> 4]);
    out->push_back(kHexDigits[byte & 0x0F]);
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// ---- Section names --------------------------------------------------------------------------

void AppendSectionName(std::string* out, std::string_view path) {
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsControl(c) || ch == '%' || ch == ']') {
            out->push_back('%');
            AppendHexByte(out, c);
        } else {
            out->push_back(ch);
        }
    }
}

bool ParseSectionName(std::string_view text, std::string* path) {
    path->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            char c = 0;
            if (!ParseHexByte(text, i + 1, &c)) {
                return false;
            }
            path->push_back(c);
            i += 2;
        } else {
            path->push_back(text[i]);
        }
    }
    // Every component non-empty, and the first one a root.
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = path->find('\\', start);
        const std::string_view part =
            std::string_view(*path).substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || (first && !IsRootName(part))) {
            return false;
        }
        first = false;
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// ---- Quoted strings -------------------------------------------------------------------------

void AppendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out->append("\\\\");
                break;
            case '"':
                out->append("\\\"");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            case '\t':
                out->append("\\t");
                break;
            default:
                if (IsControl(c)) {
                    out->append("\\x");
                    AppendHexByte(out, c);
                } else {
                    out->push_back(ch);
                }
        }
    }
    out->push_back('"');
}

// Parses a quoted string at the start of `text`; `used` receives the characters consumed.
bool ParseQuoted(std::string_view text, std::string* value, std::size_t* used) {
    if (text.empty() || text[0] != '"') {
        return false;
    }
    value->clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"') {
            *used = i + 1;
            return true;
        }
        if (ch != '\\') {
            value->push_back(ch);
            continue;
        }
        if (++i >= text.size()) {
            return false;
        }
        switch (text[i]) {
            case '\\':
                value->push_back('\\');
                break;
            case '"':
                value->push_back('"');
                break;
            case 'n':
                value->push_back('\n');
                break;
            case 'r':
                value->push_back('\r');
                break;
            case 't':
                value->push_back('\t');
                break;
            case 'x': {
                char c = 0;
                if (!ParseHexByte(text, i + 1, &c)) {
                    return false;
                }
                value->push_back(c);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// ---- Value data -----------------------------------------------------------------------------

void AppendBytes(std::string* out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out->push_back(',');
        }
        AppendHexByte(out, static_cast<unsigned char>(bytes[i]));
    }
}

void AppendData(std::string* out, const StoreValue& value) {
    char prefix[32];
    switch (value.type) {
        case REG_SZ:
            AppendQuoted(out, value.data);
            return;
        case REG_EXPAND_SZ:
            out->append("str(2):");
            AppendQuoted(out, value.data);
            return;
        case REG_DWORD:
            if (value.data.size() == 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
                const std::uint32_t v =
                    b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
                std::snprintf(prefix, sizeof(prefix), "dword:%08X", static_cast<unsigned>(v));
                out->append(prefix);
                return;
            }
            break;
        case REG_BINARY:
            out->append("hex:");
            AppendBytes(out, value.data);
            return;
        default:
            break;
    }
    std::snprintf(prefix, sizeof(prefix), "hex(%u):", static_cast<unsigned>(value.type));
    out->append(prefix);
    AppendBytes(out, value.data);
}

bool ParseBytes(std::string_view text, std::string* bytes) {
    bytes->clear();
    if (text.empty()) {
        return true;
    }
    std::size_t i = 0;
    while (true) {
        char c = 0;
        if (!ParseHexByte(text, i, &c)) {
            return false;
        }
        bytes->push_back(c);
        i += 2;
        if (i == text.size()) {
            return true;
        }
        if (text[i] != ',') {
            return false;
        }
        ++i;
    }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Parses what follows '=' on a value line.
bool ParseData(std::string_view text, StoreValue* value) {
    std::size_t used = 0;
    if (StartsWith(text, "\"")) {
        value->type = REG_SZ;
        return ParseQuoted(text, &value->data, &used) && used == text.size();
    }
    if (StartsWith(text, "str(2):")) {
        text.remove_prefix(7);
        value->type = REG_EXPAND_SZ;
        return ParseQuoted(text, &value->data, &used) && used == text.size();
    }
    if (StartsWith(text, "dword:")) {
        text.remove_prefix(6);
        if (text.size() != 8) {
            return false;
        }
        std::uint32_t v = 0;
        for (char ch : text) {
            const int d = HexValue(ch);
            if (d < 0) {
                return false;
            }
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        value->type = REG_DWORD;
        value->data.assign({static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                            static_cast<char>((v >> 16) & 0xFF),
                            static_cast<char>((v >> 24) & 0xFF)});
        return true;
    }
    if (StartsWith(text, "hex:")) {
        value->type = REG_BINARY;
        return ParseBytes(text.substr(4), &value->data);
    }
    if (StartsWith(text, "hex(")) {
        const std::size_t close = text.find("):");
        if (close == std::string_view::npos || close == 4 || close > 14) {
            return false;
        }
        std::uint64_t type = 0;
        for (char ch : text.substr(4, close - 4)) {
            if (ch < '0' || ch > '9') {
                return false;
            }
            type = type * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        // The text forms above are the only ones for these types, so that every value has one.
        if (type > 0xFFFFFFFFu || type == REG_SZ || type == REG_EXPAND_SZ || type == REG_DWORD ||
            type == REG_BINARY) {
            return false;
        }
        value->type = static_cast<DWORD>(type);
        return ParseBytes(text.substr(close + 2), &value->data);
    }
    return false;
}

// ---- Files ----------------------------------------------------------------------------------

LONG ErrnoToWin32(int error, LONG otherwise) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENOSPC:
        case EFBIG:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return otherwise;
    }
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }
    // Closes now, reporting the result (close can report a delayed write error).
    int Close() {
        const int result = fd_ >= 0 ? close(fd_) : 0;
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `dir` and its parents, as `mkdir -p` does.
void MakeDirectories(const std::string& dir) {
    std::size_t at = 1;
    while (at <= dir.size()) {
        const std::size_t slash = dir.find('/', at);
        const std::string part = dir.substr(0, slash);
        mkdir(part.c_str(), 0755);
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
}

LONG ReadWhole(const std::string& path, std::string* text) {
    text->clear();
    // Looked at before opening: opening a FIFO would wait for a writer, with the lock held.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno, ERROR_CANTREAD);
    }
    if (!S_ISREG(st.st_mode)) {
        return ERROR_BADDB;
    }
    // Non-blocking all the same, in case the name was replaced by a FIFO in between.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        return errno == ENOENT ? ERROR_SUCCESS : ErrnoToWin32(errno, ERROR_CANTREAD);
    }
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ERROR_BADDB;
    }
    char buffer[16384];
    while (true) {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n == 0) {
            return ERROR_SUCCESS;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoToWin32(errno, ERROR_CANTREAD);
        }
        text->append(buffer, static_cast<std::size_t>(n));
        // No store of ours is this large; a file that keeps growing is not read to its end.
        if (text->size() > kMaxStoreSize) {
            return ERROR_BADDB;
        }
    }
}

LONG WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoToWin32(errno, ERROR_CANTWRITE);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return ERROR_SUCCESS;
}

// Opens the lock file beside the store and takes the lock. A reader that cannot create the lock
// file (a read-only directory) goes on without it: renames keep each file whole anyway.
LONG Lock(const std::string& path, bool exclusive, FileDescriptor* lock) {
    const std::string lockPath = path + ".lock";
    // Non-blocking opens: a FIFO in the lock file's place must not hold the caller forever.
    lock->Reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    if (lock->Get() < 0 && !exclusive) {
        lock->Reset(open(lockPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (lock->Get() < 0) {
            return ERROR_SUCCESS;
        }
    }
    if (lock->Get() < 0) {
        return ErrnoToWin32(errno, ERROR_CANTWRITE);
    }
    while (flock(lock->Get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            return exclusive ? ErrnoToWin32(errno, ERROR_LOCK_VIOLATION) : ERROR_SUCCESS;
        }
    }
    return ERROR_SUCCESS;
}

// A store that exists as anything but a regular file is refused before its lock file is made
// beside it (next to a device, say).
LONG RefuseUnlessRegular(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? ERROR_BADDB : ERROR_SUCCESS;
}

LONG ReadAndParse(const std::string& path, StoreData* data) {
    std::string text;
    const LONG status = ReadWhole(path, &text);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ParseStore(text, data);
}

// Writes the complete new text beside the store and renames it over the store. The lock is held,
// so the temporary name is ours alone; one left by a writer that died is simply overwritten.
LONG Replace(const std::string& path, std::string_view text) {
    const std::string tempPath = path + ".tmp";
    struct stat old {};
    const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // Whatever holds the temporary name (a leftover file, a link, a FIFO) goes first: the new
    // file is always a fresh regular file of ours.
    unlink(tempPath.c_str());
    FileDescriptor fd(
        open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) {
        return ErrnoToWin32(errno, ERROR_CANTWRITE);
    }
    LONG status = WriteAll(fd.Get(), text);
    if (status == ERROR_SUCCESS && fsync(fd.Get()) != 0) {
        status = ErrnoToWin32(errno, ERROR_CANTWRITE);
    }
    if (fd.Close() != 0 && status == ERROR_SUCCESS) {
        status = ErrnoToWin32(errno, ERROR_CANTWRITE);
    }
    if (status != ERROR_SUCCESS) {
        unlink(tempPath.c_str());
        return status;
    }
    if (std::getenv("KORVO_REGISTRY_TEST_DIE_BEFORE_RENAME") != nullptr) {
        std::raise(SIGKILL);
    }
    if (rename(tempPath.c_str(), path.c_str()) != 0) {
        status = ErrnoToWin32(errno, ERROR_CANTWRITE);
        unlink(tempPath.c_str());
        return status;
    }
    // Makes the rename itself durable.
    FileDescriptor dir(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) {
        fsync(dir.Get());
    }
    return ERROR_SUCCESS;
}

// The file at the end of a chain of symbolic links starting at `path` (`path` itself when it is
// no link), whether that file exists or not, so that a store reached through a link, even a
// dangling one, is replaced at the link's target and the link stays. A chain that does not end
// gives a link of it; reading that fails (ELOOP) before anything is written.
std::string ResolveLink(const std::string& path) {
    constexpr int kMaxLinks = 40;
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            break;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            break;
        }
        target.resize(static_cast<std::size_t>(n));
        current = target[0] == '/' ? target : DirectoryOf(current) + "/" + target;
    }
    return current;
}

// The store whose exclusive lock this thread holds through a StoreLock, if any.
thread_local const StoreLock* t_heldLock = nullptr;

// True when this thread holds the lock of the store at `path` (resolved) already: taking it
// again through another descriptor would wait for ourselves.
bool HeldByThisThread(const std::string& path) {
    return t_heldLock != nullptr && t_heldLock->Path() == path;
}

}  // namespace

StoreLock::StoreLock(const std::string& givenPath) {
    try {
        if (givenPath.empty()) {
            status_ = ERROR_PATH_NOT_FOUND;
            return;
        }
        path_ = ResolveLink(givenPath);
        if (HeldByThisThread(path_)) {
            status_ = ERROR_SUCCESS;  // nested: the outer lock covers it
            return;
        }
        if (t_heldLock != nullptr) {
            // Another store's lock is held: two held at once could deadlock against a thread
            // that takes them the other way round.
            status_ = ERROR_LOCK_VIOLATION;
            return;
        }
        status_ = RefuseUnlessRegular(path_);
        if (status_ != ERROR_SUCCESS) {
            return;
        }
        MakeDirectories(DirectoryOf(path_));
        FileDescriptor lock;
        status_ = Lock(path_, true, &lock);
        if (status_ == ERROR_SUCCESS) {
            lockFd_ = lock.Release();
            t_heldLock = this;
        }
    } catch (...) {
        status_ = ERROR_NOT_ENOUGH_MEMORY;
    }
}

StoreLock::~StoreLock() {
    if (t_heldLock == this) {
        t_heldLock = nullptr;
    }
    if (lockFd_ >= 0) {
        close(lockFd_);  // releases the flock
    }
}

std::string FoldName(std::string_view name) {
    std::string folded(name);
    for (char& ch : folded) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return folded;
}

bool IsRootName(std::string_view name) {
    const std::string folded = FoldName(name);
    for (std::string_view root : kRoots) {
        if (folded == FoldName(root)) {
            return true;
        }
    }
    return false;
}

bool AddKey(StoreData* data, std::string_view path) {
    bool added = false;
    std::size_t end = 0;
    while (true) {
        end = path.find('\\', end);
        const std::string_view prefix = path.substr(0, end);
        auto [it, inserted] = data->keys.try_emplace(FoldName(prefix));
        if (inserted) {
            it->second.path = std::string(prefix);
        }
        if (end == std::string_view::npos) {
            added = inserted;
            break;
        }
        ++end;
    }
    return added;
}

namespace {

// Names reach the W calls decoded and NUL-terminated; one that is not UTF-8, or holds a NUL,
// would be listed by RegEnumKeyEx under another name and then not be found by that name.
bool IsNameText(std::string_view name) {
    std::wstring wide;
    return name.find('\0') == std::string_view::npos && Utf8ToWide(name, &wide);
}

// Characters of UTF-8 text: the bytes that do not continue a sequence.
std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (char ch : text) {
        count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

}  // namespace

bool IsValidKeyPath(std::string_view path) {
    // The longest path allowed, in bytes: every name at four bytes per character.
    constexpr std::size_t kMaxPathBytes = 32 + kMaxKeyDepth * (1 + 4 * kMaxKeyNameLength);
    if (path.size() > kMaxPathBytes || !IsNameText(path)) {
        return false;
    }
    std::size_t start = 0;
    std::size_t depth = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (name.empty() ||
            (depth == 0 ? !IsRootName(name) : CharacterCount(name) > kMaxKeyNameLength)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return depth <= kMaxKeyDepth;
        }
        if (++depth > kMaxKeyDepth) {
            return false;
        }
        start = end + 1;
    }
}

LONG ParseStore(std::string_view text, StoreData* data) {
    if (text.size() > kMaxStoreSize) {
        return ERROR_BADDB;
    }
    StoreData parsed;
    StoreKey* current = nullptr;
    bool sawHeader = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!sawHeader) {
            if (line != kHeader) {
                return ERROR_BADDB;
            }
            sawHeader = true;
            continue;
        }
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            std::string path;
            if (line.back() != ']' || line.size() < 3 ||
                !ParseSectionName(line.substr(1, line.size() - 2), &path) ||
                !IsValidKeyPath(path)) {
                return ERROR_BADDB;
            }
            AddKey(&parsed, path);
            current = &parsed.keys[FoldName(path)];
            continue;
        }
        if (current == nullptr) {
            return ERROR_BADDB;
        }
        StoreValue value;
        std::size_t used = 0;
        if (line[0] == '@') {
            used = 1;
        } else if (!ParseQuoted(line, &value.name, &used) || value.name.empty() ||
                   !IsNameText(value.name)) {
            // An empty name is written as '@'.
            return ERROR_BADDB;
        }
        if (used >= line.size() || line[used] != '=' || !ParseData(line.substr(used + 1), &value)) {
            return ERROR_BADDB;
        }
        current->values[FoldName(value.name)] = std::move(value);
    }
    if (!sawHeader && !text.empty()) {
        return ERROR_BADDB;
    }
    *data = std::move(parsed);
    return ERROR_SUCCESS;
}

std::string SerializeStore(const StoreData& data) {
    std::string out(kHeader);
    out.push_back('\n');
    for (const auto& [folded, key] : data.keys) {
        out.push_back('\n');
        out.push_back('[');
        AppendSectionName(&out, key.path);
        out.append("]\n");
        for (const auto& [foldedName, value] : key.values) {
            if (value.name.empty()) {
                out.push_back('@');
            } else {
                AppendQuoted(&out, value.name);
            }
            out.push_back('=');
            AppendData(&out, value);
            out.push_back('\n');
        }
    }
    return out;
}

LONG ReadStoreFile(const std::string& givenPath, StoreData* data) {
    try {
        const std::string path = ResolveLink(givenPath);
        LONG status = RefuseUnlessRegular(path);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        FileDescriptor lock;
        if (!HeldByThisThread(path)) {
            status = Lock(path, false, &lock);
            if (status != ERROR_SUCCESS) {
                return status;
            }
        }
        return ReadAndParse(path, data);
    } catch (...) {
        // Only allocations fail here (bad_alloc, length_error).
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG ModifyStoreFile(const std::string& givenPath,
                     const std::function<LONG(StoreData& data, bool& changed)>& change) {
    try {
        const std::string path = ResolveLink(givenPath);
        LONG status = RefuseUnlessRegular(path);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        MakeDirectories(DirectoryOf(path));
        FileDescriptor lock;
        if (!HeldByThisThread(path)) {
            status = Lock(path, true, &lock);
            if (status != ERROR_SUCCESS) {
                return status;
            }
        }
        StoreData data;
        status = ReadAndParse(path, &data);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        bool changed = false;
        status = change(data, changed);
        if (status != ERROR_SUCCESS || !changed) {
            return status;
        }
        // What the next reader would refuse is never written.
        for (const auto& [folded, key] : data.keys) {
            if (!IsValidKeyPath(key.path)) {
                return ERROR_INVALID_PARAMETER;
            }
        }
        const std::string text = SerializeStore(data);
        if (text.size() > kMaxStoreSize) {
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        return Replace(path, text);
    } catch (...) {
        // Only allocations fail here (bad_alloc, length_error), the change's included.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace korvo::registry

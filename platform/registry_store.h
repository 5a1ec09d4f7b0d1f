#pragma once
// The registry store's data model, its text form and its file discipline, below the Reg* calls of
// platform/registry.h (which describes the file format).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/com_base.h"

namespace korvo::registry {

struct StoreValue {
    std::string name;  // as first written; empty for the default value
    DWORD type = 0;
    // REG_SZ and REG_EXPAND_SZ: UTF-8 text without terminator; any other type: the bytes given.
    std::string data;
};

struct StoreKey {
    std::string path;  // full path from the root, '\'-separated, as first written
    std::map<std::string, StoreValue> values;  // by FoldName(name)
};

struct StoreData {
    std::map<std::string, StoreKey> keys;  // by FoldName(path); parents always present
};

// Limits that keep every store small and its parse linear: a key path holds every name of its
// parents, and each parent is a key of its own, so depth times path length bounds what one
// section costs.
inline constexpr std::size_t kMaxKeyNameLength = 255;  // characters of one key name
inline constexpr std::size_t kMaxKeyDepth = 32;        // key names below the root
inline constexpr std::size_t kMaxStoreSize = 1 << 20;  // bytes of the store file

// True for a full key path within the limits: a root name, then at most kMaxKeyDepth non-empty
// names of at most kMaxKeyNameLength characters each, UTF-8 without NUL.
bool IsValidKeyPath(std::string_view path);

// ASCII letters to lower case, every other byte unchanged: the comparison of names.
std::string FoldName(std::string_view name);

// True for the names of the predefined roots ("HKEY_CLASSES_ROOT", ...), in any case.
bool IsRootName(std::string_view name);

// Adds `path` (a full path starting with a root name) and its missing parents. Returns true when
// `path` itself was missing.
bool AddKey(StoreData* data, std::string_view path);

// Parses the text form. ERROR_SUCCESS, or ERROR_BADDB for anything that is not exactly the
// format: a missing or unknown header, a value before any section, an unknown root, an empty key
// name, a key or value name that is not UTF-8 or holds a NUL once unescaped, a key path beyond
// the limits above, a bad escape, a malformed number or byte list, text after a value, text of
// more than kMaxStoreSize bytes. `data` is replaced only on success. Empty text is an empty
// store.
LONG ParseStore(std::string_view text, StoreData* data);

// The text form; ParseStore gives back the same data.
std::string SerializeStore(const StoreData& data);

// The store file is what `path` names; when that is a symbolic link (or a chain of them), the
// file at its end, which need not exist yet: the link stays a link and the file behind it is read
// and replaced. A store that exists but is not a regular file (a directory, a FIFO, a device) is
// refused with ERROR_BADDB without being read, and without waiting for a writer to a FIFO; so is
// one of more than kMaxStoreSize bytes. Both functions run out of memory with
// ERROR_NOT_ENOUGH_MEMORY, never with an exception.

// Reads the store file at `path` under a shared lock. A missing file is an empty store.
LONG ReadStoreFile(const std::string& path, StoreData* data);

// Changes the store file at `path` under an exclusive lock: reads it, calls `change` and, when it
// returns ERROR_SUCCESS with `changed` set, writes the result through "<file>.tmp", fsync and
// rename. Returns the read error, the change's own code, ERROR_INVALID_PARAMETER when the change
// made a key path beyond the limits, ERROR_NOT_ENOUGH_QUOTA when the new text would exceed
// kMaxStoreSize, or a write error; on every failure the old file stays as it was.
// For one test only: with KORVO_REGISTRY_TEST_DIE_BEFORE_RENAME set, the process kills itself
// after the temporary file is complete and before the rename.
LONG ModifyStoreFile(const std::string& path,
                     const std::function<LONG(StoreData& data, bool& changed)>& change);

// Holds the exclusive lock of the store file at `path` from construction to destruction, so that
// what this thread reads and changes meanwhile (ReadStoreFile and ModifyStoreFile on the same
// store, and so every Reg* call and filter-mapper change) is one transaction: no other thread or
// process reads or changes the store in between. Each change is still written as it is made (and
// stays when a later step fails). A lock nested on the same store in the same thread is covered
// by the outer one. Status() is ERROR_SUCCESS while the lock is held; otherwise (no store path,
// a store that is not a regular file, a lock file that cannot be made, another store held by this
// thread) nothing is held and each call locks on its own, reporting its own errors.
class StoreLock {
  public:
    explicit StoreLock(const std::string& path);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    LONG Status() const { return status_; }
    // The store file, links resolved.
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    LONG status_ = ERROR_SUCCESS;
    int lockFd_ = -1;
};

}  // namespace korvo::registry

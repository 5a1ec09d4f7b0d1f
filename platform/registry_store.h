#pragma once
// The registry store's data model, its text form and its file discipline, below the Reg* calls of
// platform/registry.h (which describes the file format).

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

// ASCII letters to lower case, every other byte unchanged: the comparison of names.
std::string FoldName(std::string_view name);

// True for the names of the predefined roots ("HKEY_CLASSES_ROOT", ...), in any case.
bool IsRootName(std::string_view name);

// Adds `path` (a full path starting with a root name) and its missing parents. Returns true when
// `path` itself was missing.
bool AddKey(StoreData* data, std::string_view path);

// Parses the text form. ERROR_SUCCESS, or ERROR_BADDB for anything that is not exactly the
// format: a missing or unknown header, a value before any section, an unknown root, an empty key
// name, a key or value name that is not UTF-8 or holds a NUL once unescaped, a bad escape, a
// malformed number or byte list, text after a value. `data` is replaced only on success. Empty
// text is an empty store.
LONG ParseStore(std::string_view text, StoreData* data);

// The text form; ParseStore gives back the same data.
std::string SerializeStore(const StoreData& data);

// Reads the store file at `path` under a shared lock. A missing file is an empty store.
LONG ReadStoreFile(const std::string& path, StoreData* data);

// Changes the store file at `path` under an exclusive lock: reads it, calls `change` and, when it
// returns ERROR_SUCCESS with `changed` set, writes the result through "<path>.tmp", fsync and
// rename. Returns the read error, the change's own code, or a write error (the old file stays).
// For one test only: with KORVO_REGISTRY_TEST_DIE_BEFORE_RENAME set, the process kills itself
// after the temporary file is complete and before the rename.
LONG ModifyStoreFile(const std::string& path,
                     const std::function<LONG(StoreData& data, bool& changed)>& change);

}  // namespace korvo::registry

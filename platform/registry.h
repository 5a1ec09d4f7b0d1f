#pragma once
// The registry API subset that registration and the COM runtime use, backed by the registry store:
// one human-readable UTF-8 text file shared by every process of the user.
//
// Store path: $KORVO_REGISTRY, else $XDG_CONFIG_HOME/korvo/registry, else
// $HOME/.config/korvo/registry, looked up afresh by every call. Every call reads the file once
// (under a shared flock on "<path>.lock"); a change reads, modifies and writes it under an
// exclusive flock, through "<path>.tmp", fsync and rename, so that readers see the old or the new
// file, never a mixture. A missing file is an empty store. A file that does not parse gives
// ERROR_BADDB and is left as it is. A thread holding a korvo::registry::StoreLock
// (registry_store.h) makes its calls one transaction: registration and unregistration do.
//
// File format (version 1):
//
//   KORVO REGISTRY 1
//   [HKEY_CLASSES_ROOT\CLSID\{06D96276-112C-49B6-BDC7-8668A3001FEF}]
//   @="Korvo Splitter"                       default value, REG_SZ
//   "ThreadingModel"="Both"                  named value, REG_SZ
//   "Merit"=dword:00200000                   REG_DWORD, eight hex digits
//   "FilterData"=hex:01,00,00,00             REG_BINARY, comma-separated bytes (may be empty)
//   "Path"=hex(2):25,00                      any other type: hex(<decimal type>):bytes
//
// Lines starting with ';' and empty lines are ignored. In quoted names and strings, '\\', '"',
// '\n', '\r' and '\t' are escaped with a backslash and other control characters as \xHH; in section
// names '\' separates the keys and '%', ']' and control characters are written as %HH. String
// values (REG_SZ, REG_EXPAND_SZ) are kept up to their first NUL. Names compare case-insensitively
// for ASCII letters and are stored as first written.
//
// Limits: a key name holds at most 255 characters, a key lies at most 32 names below its root,
// and the file holds at most 1 MiB. A file beyond them is damaged (ERROR_BADDB); so is a store
// path that names anything but a regular file (a directory, a FIFO, a device), which is refused
// without being read. A store path that is a symbolic link stays one: the file it leads to is
// read and replaced, and created when the link dangles.
//
// Calls return Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no such key or value),
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (also a subkey path beyond the limits),
// ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_ACCESS_DENIED (deleting a key with subkeys or a root;
// file permissions), ERROR_KEY_DELETED (the handle's key is gone), ERROR_BADDB (damaged file),
// ERROR_NOT_ENOUGH_QUOTA (a change that would make the file larger than 1 MiB), ERROR_DISK_FULL,
// ERROR_CANTWRITE, ERROR_CANTREAD, ERROR_PATH_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY.

#include <string>

#include "platform/com_base.h"
#include "platform/win32.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// The predefined root keys.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// Access rights: accepted and not enforced (the file's permissions decide).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x2;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Opens `subKey` of `key` (null or empty: the key itself), creating it and any missing parents.
// `*disposition` (may be null) tells REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);

// Opens an existing `subKey` of `key` (null or empty: the key itself); ERROR_FILE_NOT_FOUND when
// it is missing. `*result` is null on failure.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// Sets value `name` (null or empty: the default value). For REG_SZ and REG_EXPAND_SZ `data` holds
// wide characters and `size` counts bytes; REG_DWORD needs exactly 4 bytes.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);

// Reads value `name`. `type` and `data` may be null. With `data` null, `*size` receives the size
// needed; with a buffer too small, ERROR_MORE_DATA and the size needed. String values come back as
// wide characters with a terminator.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);

// The name of the `index`-th subkey, in case-insensitive order. `*nameSize` gives the buffer's
// size in characters and receives the name's length without terminator; ERROR_MORE_DATA when it
// does not fit, ERROR_NO_MORE_ITEMS past the last one. `keyClass` must be null; `lastWrite`, if
// given, is zeroed.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classSize, PFILETIME lastWrite);

// Deletes `subKey` of `key` with its values; it must have no subkeys (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Deletes value `name` (null or empty: the default value).
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);

// Frees a handle from RegCreateKeyEx or RegOpenKeyEx; the predefined roots are accepted and stay.
LSTATUS RegCloseKey(HKEY key);

inline LSTATUS RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                              DWORD options, REGSAM desired, LPSECURITY_ATTRIBUTES security,
                              PHKEY result, LPDWORD disposition) {
    return RegCreateKeyExW(key, subKey, reserved, keyClass, options, desired, security, result,
                           disposition);
}
inline LSTATUS RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    return RegOpenKeyExW(key, subKey, options, desired, result);
}
inline LSTATUS RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
    return RegSetValueExW(key, name, reserved, type, data, size);
}
inline LSTATUS RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                               LPDWORD size) {
    return RegQueryValueExW(key, name, reserved, type, data, size);
}
inline LSTATUS RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                            LPWSTR keyClass, LPDWORD classSize, PFILETIME lastWrite) {
    return RegEnumKeyExW(key, index, name, nameSize, reserved, keyClass, classSize, lastWrite);
}
inline LSTATUS RegDeleteKey(HKEY key, LPCWSTR subKey) {
    return RegDeleteKeyW(key, subKey);
}
inline LSTATUS RegDeleteValue(HKEY key, LPCWSTR name) {
    return RegDeleteValueW(key, name);
}

namespace korvo::registry {

// The store's path as the next call will use it; empty when no variable gives one.
std::string StorePath();

}  // namespace korvo::registry

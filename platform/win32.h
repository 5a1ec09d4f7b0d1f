#pragma once
// The Win32 stand-ins that the module, the filter and the hosts use: module handles, Sleep, the
// calling thread's last error, the version query and the ANSI-to-wide conversion (the ANSI code
// page is UTF-8 here).

#include <cstdint>

#include "platform/com_base.h"

#ifndef CALLBACK
#define CALLBACK
#endif

using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using HANDLE = void*;
using LPDWORD = DWORD*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using CHAR = char;

// A module handle is the load address of the module's image: any address inside a loaded shared
// object leads to it through ModuleFromAddress. Null stands for the main program.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

inline constexpr DWORD MAX_PATH = 260;

// Reasons passed to DllMain.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Code pages for MultiByteToWideChar; both mean UTF-8 here.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

inline constexpr LONG ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr LONG ERROR_DISK_FULL = 112;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

// Suspends the calling thread for at least `milliseconds`; 0 yields.
void Sleep(DWORD milliseconds);

// The calling thread's last error code, as the Win32 calls of this layer set it.
DWORD GetLastError();
void SetLastError(DWORD code);

// The module (shared object or main program) whose image holds `address`; null when no loaded
// image holds it.
HMODULE ModuleFromAddress(const void* address);

// Writes the absolute path of `module` (null: the main program) into `fileName`, at most `size`
// bytes with the terminator. Returns the length without the terminator. When the path does not fit,
// writes the first size-1 characters and a terminator, sets ERROR_INSUFFICIENT_BUFFER and returns
// `size`. An unknown handle or a null buffer gives 0 with ERROR_MOD_NOT_FOUND or
// ERROR_INVALID_PARAMETER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// Thread notifications do not exist here; always TRUE for a non-null handle.
BOOL DisableThreadLibraryCalls(HMODULE module);

// Fills the version record: platform VER_PLATFORM_WIN32_NT and the kernel's version numbers.
// FALSE with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOA).
BOOL GetVersionExA(LPOSVERSIONINFOA info);

// Converts `count` bytes of UTF-8 (-1: up to and including the terminator) to wide characters.
// With `wideCount` 0 returns the number of wide characters needed; else writes at most `wideCount`
// and returns how many were written. Invalid sequences become U+FFFD, or with MB_ERR_INVALID_CHARS
// fail with ERROR_NO_UNICODE_TRANSLATION. Failures return 0: ERROR_INSUFFICIENT_BUFFER when the
// output does not fit, ERROR_INVALID_PARAMETER for a null input, a code page other than CP_ACP or
// CP_UTF8, or a count of 0 or below -1.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wideCount);

// The reverse: wide characters to UTF-8, with the same counting rules (`defaultChar` and
// `usedDefault` must be null). A code point that is not a Unicode scalar value becomes U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR text,
                        int count, LPCSTR defaultChar, BOOL* usedDefault);

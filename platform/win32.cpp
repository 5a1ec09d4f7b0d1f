#include "platform/win32.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/utf8.h"

namespace {

thread_local DWORD t_lastError = 0;

struct MainProgramRange {
    ULONG_PTR first = 0;
    ULONG_PTR last = 0;
};

// The main program is the first object dl_iterate_phdr reports; its loadable segments span the
// range that a handle of the main program falls into.
int FindMainProgram(dl_phdr_info* info, std::size_t, void* data) {
    auto* range = static_cast<MainProgramRange*>(data);
    range->first = ~ULONG_PTR{0};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const ULONG_PTR start = info->dlpi_addr + ph.p_vaddr;
        const ULONG_PTR end = start + ph.p_memsz;
        range->first = start < range->first ? start : range->first;
        range->last = end > range->last ? end : range->last;
    }
    return 1;
}

bool IsMainProgram(const void* address) {
    MainProgramRange range;
    dl_iterate_phdr(FindMainProgram, &range);
    const auto a = reinterpret_cast<ULONG_PTR>(address);
    return a >= range.first && a < range.last;
}

bool MainProgramPath(std::string* path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
        return false;
    }
    path->assign(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD code) {
    t_lastError = code;
}

HMODULE ModuleFromAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return nullptr;
    }
    return static_cast<HMODULE>(info.dli_fbase);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    if (module == nullptr || IsMainProgram(module)) {
        if (!MainProgramPath(&path)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } else {
        Dl_info info{};
        if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // The loader keeps the name it was given, which may be relative to the directory of
        // that moment; resolving it now is the best that can be had.
        char* resolved = realpath(info.dli_fname, nullptr);
        if (resolved == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = resolved;
        std::free(resolved);
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() + 1 > size) {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD numbers[3] = {0, 0, 0};
    utsname name{};
    if (uname(&name) == 0) {
        const char* p = name.release;
        for (DWORD& number : numbers) {
            char* end = nullptr;
            number = static_cast<DWORD>(std::strtoul(p, &end, 10));
            if (end == p || *end != '.') {
                break;
            }
            p = end + 1;
        }
    }
    info->dwMajorVersion = numbers[0];
    info->dwMinorVersion = numbers[1];
    info->dwBuildNumber = numbers[2];
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = '\0';
    return TRUE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wideCount) {
    if ((codePage != CP_ACP && codePage != CP_UTF8) || text == nullptr || count == 0 ||
        count < -1 || wideCount < 0 || (wideCount > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted too and counted.
    const std::size_t length =
        count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
    std::wstring converted;
    const bool clean = korvo::Utf8ToWide(std::string_view(text, length), &converted);
    if (!clean && (flags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (converted.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    if (wideCount == 0) {
        return needed;
    }
    if (needed > wideCount) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, converted.data(), converted.size() * sizeof(WCHAR));
    return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideCount, LPSTR text, int count,
                        LPCSTR defaultChar, BOOL* usedDefault) {
    if ((codePage != CP_ACP && codePage != CP_UTF8) || wide == nullptr || wideCount == 0 ||
        wideCount < -1 || count < 0 || (count > 0 && text == nullptr) || defaultChar != nullptr ||
        usedDefault != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length =
        wideCount == -1 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(wideCount);
    std::string converted;
    korvo::WideToUtf8(std::wstring_view(wide, length), &converted);
    if (converted.size() > static_cast<std::size_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(converted.size());
    if (count == 0) {
        return needed;
    }
    if (needed > count) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(text, converted.data(), converted.size());
    return needed;
}

/*
 * Exercises a small set of Win32 calls on a system that has /proc and POSIX readlink. Text
 * conversion is checked from a table, module look-up against the path the kernel gives for the
 * running program, and the version query and last-error value directly. The tests share no
 * fixture, but the thread's last-error value outlives each call, so it is set just before the
 * checks that depend on it starting from a known value.
 */
#include "platform/win32.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

TEST(MultiByteToWideChar, ConvertsUtf8AndCountsAsDocumented) {
    const struct {
        const char* text;
        int count;
        DWORD flags;
        std::wstring wide;  // empty: the call fails
        DWORD error;
    } cases[] = {
        {"abc", 3, 0, L"abc", 0},
        {"abc", -1, 0, std::wstring(L"abc", 4), 0},  // -1 converts the terminator too
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBB", 9, 0, L"\u00E9\u20AC\U0001F4FB", 0},
        {"a\xFF"
         "b",
         3, 0, L"a\uFFFDb", 0},
        {"\xC0\xAF", 2, 0, L"\uFFFD\uFFFD", 0},            // overlong '/'
        {"\xED\xA0\x80", 3, 0, L"\uFFFD\uFFFD\uFFFD", 0},  // surrogate
        {"\xE2\x82", 2, 0, L"\uFFFD\uFFFD", 0},            // cut sequence
        {"a\xFF", 2, MB_ERR_INVALID_CHARS, L"", ERROR_NO_UNICODE_TRANSLATION},
        {"abc", 0, 0, L"", ERROR_INVALID_PARAMETER},
        {"abc", -2, 0, L"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Clears what an earlier failing row left, so that a stale code cannot satisfy the error
        // check below.
        SetLastError(0);
        // Null buffer with size 0 asks for the count only; it has to agree with the real
        // conversion below. The nine-byte row gives 3, as the four-byte sequence fills a single
        // wchar_t here.
        const int needed = MultiByteToWideChar(CP_ACP, c.flags, c.text, c.count, nullptr, 0);
        wchar_t out[16] = {};
        const int written = MultiByteToWideChar(CP_ACP, c.flags, c.text, c.count, out, 16);
        if (c.wide.empty()) {
            EXPECT_EQ(needed, 0) << c.text;
            EXPECT_EQ(written, 0) << c.text;
            EXPECT_EQ(GetLastError(), c.error) << c.text;
        } else {
            EXPECT_EQ(needed, static_cast<int>(c.wide.size())) << c.text;
            // Built from the returned length, so the terminator counted for -1 is compared too:
            // "abc" gives 4.
            EXPECT_EQ(std::wstring(out, static_cast<std::size_t>(written)), c.wide) << c.text;
        }
    }
    wchar_t small[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The buffer is still too small for three characters, so this also shows that the code page is
    // checked before the size.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GetModuleFileNameA, GivesTheAbsolutePathOfTheModuleHoldingAnAddress) {
    char path[PATH_MAX];
    ASSERT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
    // readlink writes no terminator; the length has to come from its result.
    const std::string self(
        path, static_cast<std::size_t>(readlink("/proc/self/exe", path, sizeof(path) - 1)));

    char name[MAX_PATH];
    // The main program, by null and by an address inside it.
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, MAX_PATH), self.size());
    EXPECT_EQ(name, self);
    const HMODULE program = ModuleFromAddress(reinterpret_cast<const void*>(&GetLastError));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleFileNameA(program, name, MAX_PATH), self.size());
    EXPECT_EQ(name, self);

    // A shared object: the C library (or, under a sanitizer, whatever took over fputs).
    const HMODULE libc = ModuleFromAddress(reinterpret_cast<const void*>(&std::fputs));
    ASSERT_NE(libc, nullptr);
    ASSERT_GT(GetModuleFileNameA(libc, name, MAX_PATH), 0u);
    EXPECT_EQ(name[0], '/');
    EXPECT_NE(std::string(name), self);
    EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;

    // Too small a buffer: truncated, terminated, and reported.
    SetLastError(0);
    // Size 4 holds three characters and the terminator, yet the result is the buffer size, 4.
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, 4), 4u);
    EXPECT_EQ(std::string(name), self.substr(0, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // An address that is no module's base.
    int onStack = 0;
    EXPECT_EQ(ModuleFromAddress(&onStack), nullptr);
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&onStack), name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Win32, VersionQueryChecksTheRecordSizeAndLastErrorIsPerThread) {
    OSVERSIONINFOA info{};
    // The size field is still zero here, which must be refused.
    EXPECT_EQ(GetVersionExA(&info), FALSE);
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_EQ(GetVersionExA(&info), TRUE);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_GT(info.dwMajorVersion, 0u);

    SetLastError(42);
    // Joined at once, so the other thread has finished before this thread's 42 is read again.
    std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
    EXPECT_EQ(GetLastError(), 42u);
}

}  // namespace

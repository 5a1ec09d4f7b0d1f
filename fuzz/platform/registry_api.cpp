// Fuzz target for the Reg* calls over a store file with arbitrary bytes (KORVO_REGISTRY in a
// scratch directory): the whole path from the file through its lock, the parser and the key
// handles.
//
// Invariants: a file the parser refuses gives ERROR_BADDB to every call, and a write attempt
// leaves its bytes exactly as they were; a file it accepts can be walked (every subkey opened,
// its default value read with a size probe, a short buffer and an exact one), and a write then
// succeeds and leaves a file that parses, with every key that was there before.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/registry_store.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string g_store;

std::string ReadStore() {
    std::ifstream in(g_store, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr int kMaxKeys = 64;

// Opens every subkey below `key` depth first (at most kMaxKeys in all) and reads its default
// value three ways.
void Walk(HKEY key, int depth, int* budget) {
    for (DWORD index = 0; *budget > 0 && depth < 8; ++index) {
        WCHAR name[300];
        DWORD nameSize = 300;
        const LSTATUS status =
            RegEnumKeyExW(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            Check(status == ERROR_MORE_DATA);
            continue;
        }
        --*budget;
        HKEY child = nullptr;
        Check(RegOpenKeyExW(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS && child != nullptr);
        DWORD type = 0;
        DWORD size = 0;
        const LSTATUS probe = RegQueryValueExW(child, nullptr, nullptr, &type, nullptr, &size);
        Check(probe == ERROR_SUCCESS || probe == ERROR_FILE_NOT_FOUND);
        if (probe == ERROR_SUCCESS && size > 0) {
            std::vector<BYTE> data(size);
            DWORD shortSize = size - 1;
            Check(RegQueryValueExW(child, nullptr, nullptr, nullptr, data.data(), &shortSize) ==
                  ERROR_MORE_DATA);
            Check(shortSize == size);
            DWORD exact = size;
            Check(RegQueryValueExW(child, nullptr, nullptr, nullptr, data.data(), &exact) ==
                  ERROR_SUCCESS);
            Check(exact <= size);
        }
        Walk(child, depth + 1, budget);
        RegCloseKey(child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    const auto dir = base / ("korvo_registry_api_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    g_store = (dir / "registry").string();
    setenv("KORVO_REGISTRY", g_store.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(g_store).parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_store.empty()) {
        LLVMFuzzerInitialize(nullptr, nullptr);  // the replay main does not call it
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(g_store, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    korvo::registry::StoreData parsed;
    const bool valid = korvo::registry::ParseStore(text, &parsed) == ERROR_SUCCESS;

    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &key);
    int budget = kMaxKeys;
    if (!valid) {
        Check(opened == ERROR_BADDB && key == nullptr);
    } else {
        Check(opened == ERROR_SUCCESS || opened == ERROR_FILE_NOT_FOUND);
        if (key != nullptr) {
            RegCloseKey(key);
        }
        for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            Walk(root, 0, &budget);
        }
    }

    HKEY created = nullptr;
    const LSTATUS create = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Korvo\\Fuzz", 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, &created, nullptr);
    if (!valid) {
        Check(create == ERROR_BADDB && created == nullptr);
        Check(ReadStore() == text);
        return 0;
    }
    Check(create == ERROR_SUCCESS);
    const DWORD value = 7;
    Check(RegSetValueExW(created, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value) == ERROR_SUCCESS);
    RegCloseKey(created);
    korvo::registry::StoreData after;
    Check(korvo::registry::ParseStore(ReadStore(), &after) == ERROR_SUCCESS);
    for (const auto& [folded, unused] : parsed.keys) {
        Check(after.keys.count(folded) == 1);
    }
    return 0;
}

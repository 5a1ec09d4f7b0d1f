// The library's module support driven by a module with four templates (support_module/).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/com_runtime.h"
#include "platform/registry.h"
#include "tests/platform/temp_registry.h"

namespace {

using korvo::testing::TempRegistry;

constexpr CLSID kGood = {0x7A0C1D52, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr CLSID kNoObject = {0x7A0C1D52, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr CLSID kCoded = {0x7A0C1D52, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr CLSID kFailed = {0x7A0C1D52, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};

template <typename F>
F Export(void* module, const char* name) {
    return reinterpret_cast<F>(dlsym(module, name));
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ModuleSupport, CreationOutcomesAndInitRoutines) {
    TempRegistry store;
    const std::string log = store.Dir() + "/init.log";
    setenv("KORVO_PROBE_LOG", log.c_str(), 1);
    void* module = dlopen(KORVO_SUPPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_EQ(ReadAll(log), "1 good\n") << "attach calls the init routine with TRUE";
    auto getClassObject =
        Export<HRESULT (*)(REFCLSID, REFIID, void**)>(module, "DllGetClassObject");
    auto canUnloadNow = Export<HRESULT (*)()>(module, "DllCanUnloadNow");

    const struct {
        const CLSID* clsid;
        HRESULT expected;
    } cases[] = {
        {&kGood, S_OK},
        {&kNoObject, E_OUTOFMEMORY},  // no object and no code
        {&kCoded, E_ACCESSDENIED},    // no object: its code
        {&kFailed, E_FAIL},           // an object with a failure: deleted, its code
    };
    for (const auto& c : cases) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(getClassObject(*c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        IPersist* object = reinterpret_cast<IPersist*>(&store);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&object)),
                  c.expected);
        factory->Release();
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(canUnloadNow(), S_FALSE);
            object->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        EXPECT_EQ(canUnloadNow(), S_OK) << "nothing outlives a failed creation";
    }
    dlclose(module);
    EXPECT_EQ(ReadAll(log), "1 good\n0 good\n") << "detach calls it with FALSE";
    unsetenv("KORVO_PROBE_LOG");
}

TEST(ModuleSupport, EveryTemplateIsRegisteredAndOnlySetupRecordsReachTheMapper) {
    TempRegistry store;
    void* module = dlopen(KORVO_SUPPORT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto registerServer = Export<HRESULT (*)()>(module, "DllRegisterServer");
    auto unregisterServer = Export<HRESULT (*)()>(module, "DllUnregisterServer");

    ASSERT_EQ(registerServer(), S_OK);
    const std::string text = store.Contents();
    for (const char* name : {"Probe Good", "Probe No Object", "Probe Coded", "Probe Failed"}) {
        EXPECT_NE(text.find(std::string("@=\"") + name + "\"\n"), std::string::npos) << name;
    }
    EXPECT_EQ(text.find("\"FriendlyName\"=\"Probe Good\"\n"), text.rfind("\"FriendlyName\"=\""))
        << "one mapper entry:\n"
        << text;
    EXPECT_NE(text.find("\"FilterData\"=hex:01,00,00,00,00,00,60,00,00,00,00,00\n"),
              std::string::npos)
        << text;

    // A hand-made subkey deeper down goes too: the tree is removed depth first.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT,
                              L"CLSID\\{7A0C1D52-0004-4000-8000-000000000004}\\a\\b\\c", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_EQ(store.Contents().find("7A0C1D52"), std::string::npos) << store.Contents();
    dlclose(module);
}

}  // namespace

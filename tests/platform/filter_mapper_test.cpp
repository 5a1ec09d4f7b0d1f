#include "platform/filter_mapper.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com_runtime.h"
#include "tests/platform/temp_registry.h"

namespace {

using korvo::testing::TempRegistry;

constexpr CLSID kFilter = {
    0x06D96276, 0x112C, 0x49B6, {0xBD, 0xC7, 0x86, 0x68, 0xA3, 0x00, 0x1F, 0xEF}};
constexpr HRESULT kNotFound = MakeHresult(0x80070002u);

const std::string kEntry =
    "[HKEY_CLASSES_ROOT\\CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\"
    "{06D96276-112C-49B6-BDC7-8668A3001FEF}]\n"
    "\"CLSID\"=\"{06D96276-112C-49B6-BDC7-8668A3001FEF}\"\n"
    "\"FilterData\"=hex:01,00,00,00,00,00,20,00,00,00,00,00\n"
    "\"FriendlyName\"=\"Korvo Splitter\"\n";

TEST(FilterMapper, BothClassesGiveTheSameKindOfObject) {
    TempRegistry store;
    IFilterMapper2* mapper2 = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, reinterpret_cast<void**>(&mapper2)),
              S_OK);
    IFilterMapper* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                               reinterpret_cast<void**>(&mapper)),
              S_OK);
    // One object answers both interfaces and keeps one identity.
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    IFilterMapper* cross = nullptr;
    ASSERT_EQ(mapper2->QueryInterface(IID_IFilterMapper, reinterpret_cast<void**>(&cross)), S_OK);
    ASSERT_EQ(mapper2->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(cross->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, b);
    void* none = &store;
    EXPECT_EQ(mapper2->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, a, CLSCTX_INPROC_SERVER, IID_IUnknown, &none),
              CLASS_E_NOAGGREGATION);
    for (IUnknown* u : {static_cast<IUnknown*>(cross), a, b}) {
        u->Release();
    }
    EXPECT_EQ(mapper->Release(), 0u);
    EXPECT_EQ(mapper2->Release(), 0u);
}

TEST(FilterMapper, EntryIsWrittenAndRemoved) {
    TempRegistry store;
    IFilterMapper2* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, reinterpret_cast<void**>(&mapper)),
              S_OK);
    EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, kFilter), kNotFound);
    EXPECT_TRUE(store.Contents().empty());

    REGFILTER2 info{};
    info.dwVersion = 1;
    info.dwMerit = MERIT_DO_NOT_USE;
    info.cPins = 0;
    info.rgPins = nullptr;
    ASSERT_EQ(mapper->RegisterFilter(kFilter, L"Korvo Splitter", nullptr, nullptr, nullptr, &info),
              S_OK);
    const std::string once = store.Contents();
    EXPECT_NE(once.find(kEntry), std::string::npos) << once;
    // Registering again overwrites the entry and leaves the same file.
    ASSERT_EQ(mapper->RegisterFilter(kFilter, L"Korvo Splitter", nullptr, nullptr, nullptr, &info),
              S_OK);
    EXPECT_EQ(store.Contents(), once);

    EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, kFilter), S_OK);
    EXPECT_EQ(store.Contents().find("Instance\\{06D96276"), std::string::npos);
    EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, kFilter), kNotFound);

    // The arguments that are refused.
    info.dwVersion = 3;
    EXPECT_EQ(mapper->RegisterFilter(kFilter, L"x", nullptr, nullptr, nullptr, &info),
              E_INVALIDARG);
    EXPECT_EQ(mapper->RegisterFilter(kFilter, nullptr, nullptr, nullptr, nullptr, &info),
              E_POINTER);
    EXPECT_EQ(mapper->RegisterFilter(kFilter, L"x", nullptr, nullptr, nullptr, nullptr), E_POINTER);
    mapper->Release();
}

TEST(FilterMapper, OlderInterfaceWritesTheSameEntry) {
    TempRegistry store;
    IFilterMapper* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                               reinterpret_cast<void**>(&mapper)),
              S_OK);
    ASSERT_EQ(mapper->RegisterFilter(kFilter, L"Korvo Splitter", MERIT_DO_NOT_USE), S_OK);
    EXPECT_NE(store.Contents().find(kEntry), std::string::npos) << store.Contents();
    EXPECT_EQ(mapper->UnregisterFilter(kFilter), S_OK);
    EXPECT_EQ(mapper->UnregisterFilter(kFilter), kNotFound);
    mapper->Release();
}

TEST(FilterMapper, StoreFailuresComeBackAsWin32Results) {
    TempRegistry store;
    store.Write("damaged\n");
    IFilterMapper2* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, reinterpret_cast<void**>(&mapper)),
              S_OK);
    REGFILTER2 info{};
    info.dwVersion = 1;
    EXPECT_EQ(mapper->RegisterFilter(kFilter, L"x", nullptr, nullptr, nullptr, &info),
              HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, kFilter), HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_EQ(store.Contents(), "damaged\n");
    mapper->Release();
}

}  // namespace

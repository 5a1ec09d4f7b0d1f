// CBaseFilter's registration through IAMovieSetup, with and without a setup record.

#include "platform/base_filter.h"

#include <gtest/gtest.h>

#include "platform/transform_filter.h"
#include "tests/platform/temp_registry.h"

namespace {

// {3C7E7A10-5B7B-4C51-8D0E-2A4B6F1C9D20}
constexpr CLSID kClsid = {
    0x3C7E7A10, 0x5B7B, 0x4C51, {0x8D, 0x0E, 0x2A, 0x4B, 0x6F, 0x1C, 0x9D, 0x20}};

class CSetupFilter : public CTransformFilter {
  public:
    explicit CSetupFilter(bool withRecord)
        : CTransformFilter(L"setup filter", nullptr, kClsid), m_withRecord(withRecord) {}
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
    HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
    HRESULT GetMediaType(int, CMediaType*) override { return VFW_S_NO_MORE_ITEMS; }
    AMOVIESETUP_FILTER* GetSetupData() override { return m_withRecord ? &m_setup : nullptr; }

  private:
    const bool m_withRecord;
    AMOVIESETUP_FILTER m_setup{&kClsid, L"Setup Test Filter", MERIT_DO_NOT_USE, 0, nullptr};
};

TEST(BaseFilterTest, RegistersThroughTheFilterMapperOnlyWithASetupRecord) {
    const LONG objects = CBaseObject::ObjectsActive();
    korvo::testing::TempRegistry registry;
    for (bool withRecord : {false, true}) {
        SCOPED_TRACE(withRecord);
        auto* filter = new CSetupFilter(withRecord);
        filter->AddRef();
        void* p = nullptr;
        ASSERT_EQ(filter->QueryInterface(IID_IAMovieSetup, &p), S_OK);
        auto* setup = static_cast<IAMovieSetup*>(p);
        const HRESULT expected = withRecord ? S_OK : S_FALSE;
        EXPECT_EQ(setup->Register(), expected);
        EXPECT_EQ(registry.Contents().find("Setup Test Filter") != std::string::npos, withRecord);
        EXPECT_EQ(setup->Unregister(), expected);
        EXPECT_EQ(registry.Contents().find("Setup Test Filter"), std::string::npos);
        EXPECT_EQ(setup->Unregister(), expected) << "an entry that is not there counts as removed";
        CLSID clsid{};
        ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, kClsid);
        setup->Release();
        filter->Release();
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), objects);
}

}  // namespace

#include "platform/media_type.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/com_runtime.h"
#include "platform/dshow_interfaces.h"

namespace {

const BYTE kFormat[4] = {0x10, 0x20, 0x30, 0x40};

TEST(MediaTypeTest, StartsClearedWithFixedOneByteSamples) {
    CMediaType type;
    EXPECT_EQ(type.majortype, GUID_NULL);
    EXPECT_EQ(type.subtype, GUID_NULL);
    EXPECT_EQ(type.formattype, GUID_NULL);
    EXPECT_EQ(type.bFixedSizeSamples, TRUE);
    EXPECT_EQ(type.bTemporalCompression, FALSE);
    EXPECT_EQ(type.lSampleSize, 1u);
    EXPECT_EQ(type.pUnk, nullptr);
    EXPECT_EQ(type.cbFormat, 0u);
    EXPECT_EQ(type.pbFormat, nullptr);
    EXPECT_FALSE(type.IsValid());

    type.SetType(&MEDIATYPE_Audio);
    type.SetSampleSize(0);
    ASSERT_TRUE(type.SetFormat(kFormat, 4));
    type.InitMediaType();
    EXPECT_EQ(type, CMediaType());
    EXPECT_EQ(type.bFixedSizeSamples, TRUE);
}

TEST(MediaTypeTest, SetFormatKeepsABufferOfTheSameLength) {
    CMediaType type;
    ASSERT_TRUE(type.SetFormat(kFormat, 4));
    BYTE* first = type.Format();
    const BYTE other[4] = {1, 2, 3, 4};
    ASSERT_TRUE(type.SetFormat(other, 4));
    EXPECT_EQ(type.Format(), first);
    EXPECT_EQ(type.Format()[3], 4);
    ASSERT_TRUE(type.SetFormat(kFormat, 2));
    EXPECT_EQ(type.FormatLength(), 2u);
    EXPECT_EQ(type.Format()[1], 0x20);
    EXPECT_FALSE(type.SetFormat(nullptr, 3));
    EXPECT_EQ(type.FormatLength(), 2u) << "a refused SetFormat changes nothing";
    ASSERT_TRUE(type.SetFormat(nullptr, 0));
    EXPECT_EQ(type.Format(), nullptr);
}

TEST(MediaTypeTest, CopiesAreDeepAndCompareByTypesAndFormat) {
    CMediaType base;
    base.SetType(&MEDIATYPE_Audio);
    base.SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
    base.SetFormatType(&FORMAT_WaveFormatEx);
    ASSERT_TRUE(base.SetFormat(kFormat, 4));

    CMediaType copy(base);
    EXPECT_EQ(copy, base);
    EXPECT_NE(copy.Format(), base.Format());
    CMediaType assigned;
    assigned = base;
    EXPECT_EQ(assigned, base);
    const CMediaType& self = assigned;
    assigned = self;  // self-assignment keeps the block
    EXPECT_EQ(assigned, base);

    struct Change {
        const char* what;
        void (*apply)(CMediaType&);
    };
    const Change changes[] = {
        {"major type", [](CMediaType& t) { t.SetType(&MEDIATYPE_Stream); }},
        {"subtype", [](CMediaType& t) { t.SetSubtype(&MEDIASUBTYPE_PCM); }},
        {"format type", [](CMediaType& t) { t.SetFormatType(&FORMAT_None); }},
        {"format byte", [](CMediaType& t) { t.Format()[3] ^= 1; }},
        {"format length", [](CMediaType& t) { t.SetFormat(kFormat, 3); }},
    };
    for (const Change& change : changes) {
        CMediaType changed(base);
        change.apply(changed);
        EXPECT_NE(changed, base) << change.what;
    }
    CMediaType sampleSize(base);
    sampleSize.SetSampleSize(100);
    EXPECT_EQ(sampleSize, base) << "sample sizes are not compared";
}

// An IUnknown that counts its references, to follow pUnk through copies.
struct Counted : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
};

TEST(MediaTypeTest, HelpersOwnFormatAndUnknown) {
    Counted unknown;
    CMediaType type;
    type.SetType(&MEDIATYPE_Stream);
    ASSERT_TRUE(type.SetFormat(kFormat, 4));
    type.pUnk = &unknown;
    unknown.AddRef();

    AM_MEDIA_TYPE* created = CreateMediaType(&type);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(unknown.refs, 3u);
    EXPECT_NE(created->pbFormat, type.pbFormat);
    EXPECT_EQ(CMediaType(*created), type);
    EXPECT_EQ(unknown.refs, 3u) << "the temporary copy let go of its reference";
    DeleteMediaType(created);
    EXPECT_EQ(unknown.refs, 2u);
    DeleteMediaType(nullptr);
    EXPECT_EQ(CreateMediaType(nullptr), nullptr);

    AM_MEDIA_TYPE plain{};
    ASSERT_EQ(CopyMediaType(&plain, &type), S_OK);
    FreeMediaType(plain);
    EXPECT_EQ(plain.pbFormat, nullptr);
    EXPECT_EQ(plain.cbFormat, 0u);
    EXPECT_EQ(plain.pUnk, nullptr);
    EXPECT_EQ(unknown.refs, 2u);
    EXPECT_EQ(CopyMediaType(nullptr, &type), E_POINTER);
    type.InitMediaType();
    EXPECT_EQ(unknown.refs, 1u);
}

TEST(MediaTypeTest, WaveFormatExIsPacked) {
    struct Field {
        std::size_t offset;
        std::size_t expected;
    };
    const Field fields[] = {
        {offsetof(WAVEFORMATEX, wFormatTag), 0},     {offsetof(WAVEFORMATEX, nChannels), 2},
        {offsetof(WAVEFORMATEX, nSamplesPerSec), 4}, {offsetof(WAVEFORMATEX, nAvgBytesPerSec), 8},
        {offsetof(WAVEFORMATEX, nBlockAlign), 12},   {offsetof(WAVEFORMATEX, wBitsPerSample), 14},
        {offsetof(WAVEFORMATEX, cbSize), 16},
    };
    for (const Field& field : fields) {
        EXPECT_EQ(field.offset, field.expected);
    }
    EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
}

}  // namespace

#include "filter/splitter_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "filter/splitter_control.h"
#include "tests/filter/filter_test_util.h"

namespace {

using korvo_test::OpenFileDescriptors;
using korvo_test::ReadFileBytes;
using korvo_test::ScopedTempDir;

constexpr IID kUnknownIid = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// A filter created as the class factory creates it, held through its non-delegating unknown.
class SplitterObject {
  public:
    explicit SplitterObject(LPUNKNOWN outer = nullptr) {
        HRESULT hr = S_OK;
        object = CSplitterFilter::CreateInstance(outer, &hr);
        if (object != nullptr) {
            inner = object->GetNonDelegatingUnknown();
            inner->AddRef();
        }
    }
    ~SplitterObject() { Reset(); }
    SplitterObject(const SplitterObject&) = delete;
    SplitterObject& operator=(const SplitterObject&) = delete;

    void Reset() {
        if (inner != nullptr) {
            inner->Release();
            inner = nullptr;
            object = nullptr;
        }
    }
    CSplitterFilter* Filter() const { return static_cast<CSplitterFilter*>(object); }
    ISplitterControl* Control() const { return Filter(); }

    CUnknown* object = nullptr;
    IUnknown* inner = nullptr;
};

// ---- Creation and identity ------------------------------------------------------------------

TEST(SplitterIdentity, CreationLeavesTheResultAloneAndTakesNoReference) {
    const LONG before = CBaseObject::ObjectsActive();
    HRESULT hr = MakeHresult(0x00001234u);  // a success value the caller chose
    CUnknown* object = CSplitterFilter::CreateInstance(nullptr, &hr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(hr, MakeHresult(0x00001234u));
    EXPECT_EQ(object->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(SplitterIdentity, InterfaceLookup) {
    SplitterObject splitter;
    ASSERT_NE(splitter.object, nullptr);
    struct Case {
        const char* name;
        const IID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {"ISplitterControl", &IID_ISplitterControl, S_OK},
        {"IBaseFilter", &IID_IBaseFilter, S_OK},
        {"IMediaFilter", &IID_IMediaFilter, S_OK},
        {"IPersist", &IID_IPersist, S_OK},
        {"IAMovieSetup", &IID_IAMovieSetup, S_OK},
        {"IUnknown", &IID_IUnknown, S_OK},
        {"IPin", &IID_IPin, E_NOINTERFACE},
        {"IMemInputPin", &IID_IMemInputPin, E_NOINTERFACE},
        {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
        {"unknown", &kUnknownIid, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(splitter.inner->QueryInterface(*c.iid, &out), c.result) << c.name;
        if (c.result == S_OK) {
            ASSERT_NE(out, nullptr) << c.name;
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
    EXPECT_EQ(splitter.inner->QueryInterface(IID_ISplitterControl, nullptr), E_POINTER);
    EXPECT_EQ(splitter.Filter()->NonDelegatingQueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

TEST(SplitterIdentity, ControlInterfaceLeadsBackToTheSameFilter) {
    SplitterObject splitter;
    ASSERT_NE(splitter.object, nullptr);
    ISplitterControl* control = nullptr;
    ASSERT_EQ(
        splitter.inner->QueryInterface(IID_ISplitterControl, reinterpret_cast<void**>(&control)),
        S_OK);
    IBaseFilter* viaControl = nullptr;
    IBaseFilter* viaInner = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&viaControl)),
              S_OK);
    ASSERT_EQ(splitter.inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&viaInner)),
              S_OK);
    EXPECT_EQ(viaControl, viaInner);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(viaControl->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_KorvoSplitter);
    EXPECT_EQ(splitter.Filter()->GetSetupData(), nullptr);
    viaInner->Release();
    viaControl->Release();
    // Three references were taken through three interfaces; one count covers them all.
    EXPECT_EQ(control->Release(), 1u);
}

// An aggregating object that counts what reaches it and hands its queries to the inner object.
class CountingOuter final : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    IUnknown* inner = nullptr;
    int refs = 1;
    int queries = 0;
};

TEST(SplitterIdentity, AggregatedControlInterfaceForwardsToTheOuterObject) {
    CountingOuter outer;
    const LONG before = CBaseObject::ObjectsActive();
    {
        SplitterObject splitter(&outer);
        ASSERT_NE(splitter.object, nullptr);
        outer.inner = splitter.inner;

        ISplitterControl* control = nullptr;
        ASSERT_EQ(splitter.inner->QueryInterface(IID_ISplitterControl,
                                                 reinterpret_cast<void**>(&control)),
                  S_OK);
        EXPECT_EQ(outer.refs, 2) << "the lookup's reference goes to the outer object";

        control->AddRef();
        EXPECT_EQ(outer.refs, 3);
        control->Release();
        EXPECT_EQ(outer.refs, 2);

        IUnknown* identity = nullptr;
        ASSERT_EQ(control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, &outer);
        EXPECT_EQ(outer.queries, 1);
        identity->Release();

        EXPECT_EQ(control->SetPayloadEnabled(0), 1);
        control->Release();
        EXPECT_EQ(outer.refs, 1);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), before) << "the inner object went with its owner";
}

// ---- Control interface ----------------------------------------------------------------------

TEST(SplitterControl, EveryMethodReturnsOneForEveryValue) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    SplitterObject splitter;
    ISplitterControl* control = splitter.Control();
    const LONG values[] = {0, 1, 2, 4, 255, 256, 257, 260, -1, 0x7FFFFFFF, 0};
    for (LONG value : values) {
        EXPECT_EQ(control->SetPayloadEnabled(value), 1) << value;
        EXPECT_EQ(control->RequestHeaderCapture(value), 1) << value;
        EXPECT_EQ(control->SetOutputFormat(value), 1) << value;
        EXPECT_EQ(control->SetDumpEnabled(value), 1) << value;
        LONG captured = -1;
        EXPECT_EQ(control->GetHeaderCaptured(&captured), 1) << value;
        EXPECT_EQ(captured, 0) << value;
    }
    EXPECT_EQ(control->GetHeaderCaptured(nullptr), 1);
}

TEST(SplitterControl, NewObjectReportsNoCaptureAndWritesNoFile) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    SplitterObject splitter;
    LONG captured = 7;
    EXPECT_EQ(splitter.Control()->GetHeaderCaptured(&captured), 1);
    EXPECT_EQ(captured, 0);
    EXPECT_FALSE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
}

TEST(SplitterDumpFile, OnlyExactlyOneOpensAndExactlyZeroCloses) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const int baseline = OpenFileDescriptors();
    SplitterObject splitter;
    ISplitterControl* control = splitter.Control();

    control->SetDumpEnabled(257);  // low byte 1, but not exactly 1
    EXPECT_FALSE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
    control->SetDumpEnabled(1);
    EXPECT_TRUE(std::filesystem::exists(CSplitterFilter::kDumpFileName));
    EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    control->SetDumpEnabled(256);  // low byte 0, but not exactly 0
    control->SetDumpEnabled(2);
    EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    control->SetDumpEnabled(0);
    EXPECT_EQ(OpenFileDescriptors(), baseline);
    control->SetDumpEnabled(0);  // nothing open: only the switch changes
    EXPECT_EQ(OpenFileDescriptors(), baseline);
}

TEST(SplitterDumpFile, ReopeningNeverLeaksAHandle) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const int baseline = OpenFileDescriptors();
    {
        SplitterObject splitter;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(splitter.Control()->SetDumpEnabled(1), 1);
        }
        EXPECT_EQ(OpenFileDescriptors(), baseline + 1);
    }
    EXPECT_EQ(OpenFileDescriptors(), baseline) << "destruction closes a file left open";
}

TEST(SplitterDumpFile, AFileThatCannotBeCreatedIsNoFailure) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    // A directory of that name defeats "wb" for every user, root included.
    std::filesystem::create_directory(CSplitterFilter::kDumpFileName);
    const int baseline = OpenFileDescriptors();
    SplitterObject splitter;
    EXPECT_EQ(splitter.Control()->SetDumpEnabled(1), 1);
    EXPECT_EQ(OpenFileDescriptors(), baseline);
    EXPECT_TRUE(std::filesystem::is_directory(CSplitterFilter::kDumpFileName));
}

// ---- Media types ----------------------------------------------------------------------------

TEST(SplitterNegotiation, InputTypes) {
    SplitterObject splitter;
    struct Case {
        const char* name;
        GUID major;
        GUID sub;
        GUID format;
        HRESULT result;
    };
    const Case cases[] = {
        {"stream, super frame", MEDIATYPE_Stream, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL, S_OK},
        {"any format type", MEDIATYPE_Stream, MEDIASUBTYPE_AudioSuperFrame, FORMAT_WaveFormatEx,
         S_OK},
        {"other subtype", MEDIATYPE_Stream, MEDIASUBTYPE_RAW_AAC1, GUID_NULL, E_INVALIDARG},
        {"no subtype", MEDIATYPE_Stream, GUID_NULL, GUID_NULL, E_INVALIDARG},
        {"audio major type", MEDIATYPE_Audio, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL,
         E_INVALIDARG},
        {"no major type", GUID_NULL, MEDIASUBTYPE_AudioSuperFrame, GUID_NULL, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CMediaType mt;
        mt.SetType(&c.major);
        mt.SetSubtype(&c.sub);
        mt.SetFormatType(&c.format);
        const BYTE junk[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(mt.SetFormat(junk, sizeof junk));
        mt.SetSampleSize(12345);
        EXPECT_EQ(splitter.Filter()->CheckInputType(&mt), c.result) << c.name;
        // Pairings are never refused.
        EXPECT_EQ(splitter.Filter()->CheckTransform(&mt, &mt), S_OK) << c.name;
    }
}

// A type that differs from anything GetMediaType builds, to see that it is left untouched.
CMediaType SentinelType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    mt.SetFormatType(&FORMAT_None);
    const BYTE bytes[3] = {0xDE, 0xAD, 0x01};
    mt.SetFormat(bytes, sizeof bytes);
    return mt;
}

TEST(SplitterNegotiation, OutputTypePositions) {
    SplitterObject splitter;
    CSplitterFilter* filter = splitter.Filter();
    const CMediaType sentinel = SentinelType();

    CMediaType below = sentinel;
    EXPECT_EQ(filter->GetMediaType(-1, &below), E_INVALIDARG);
    EXPECT_TRUE(below == sentinel);
    EXPECT_EQ(below.FormatLength(), 3u);

    CMediaType beyond = sentinel;
    EXPECT_EQ(filter->GetMediaType(2, &beyond), VFW_S_NO_MORE_ITEMS);
    EXPECT_TRUE(beyond == sentinel);

    CMediaType first = sentinel;
    CMediaType second;
    ASSERT_EQ(filter->GetMediaType(0, &first), S_OK);
    ASSERT_EQ(filter->GetMediaType(1, &second), S_OK);
    EXPECT_TRUE(first == second);
    for (const CMediaType* mt : {&first, &second}) {
        EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
        EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RAW_AAC1);
        EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
        EXPECT_EQ(mt->bFixedSizeSamples, TRUE);
        EXPECT_EQ(mt->bTemporalCompression, FALSE);
        EXPECT_EQ(mt->lSampleSize, 1u);
        EXPECT_EQ(mt->pUnk, nullptr);
        EXPECT_EQ(mt->cbFormat, 22u);
    }
}

const std::vector<std::uint8_t> kDefaultBlock = {0xFF, 0x00, 0x02, 0x00, 0xC0, 0x5D, 0x00, 0x00,
                                                 0xC4, 0x86, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<std::uint8_t> Block22(std::uint8_t cbSize, std::vector<std::uint8_t> config) {
    std::vector<std::uint8_t> block = {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00,   0x00,
                                       0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, cbSize, 0x00};
    config.resize(4, 0x00);
    block.insert(block.end(), config.begin(), config.end());
    return block;
}

std::vector<std::uint8_t> ExtendedBlock() {
    std::vector<std::uint8_t> block(76, 0x00);
    const std::uint8_t head[] = {0x01, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                 0xEE, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00};
    std::copy(std::begin(head), std::end(head), block.begin());
    block[40] = 0x02;
    block[44] = 0x18;
    block[64] = 0x01;
    block[68] = 'Z';
    block[69] = 'E';
    block[70] = 'L';
    return block;
}

TEST(SplitterNegotiation, OutputFormatSelectsTheBlockFromTheLowByte) {
    struct Case {
        LONG value;
        std::vector<std::uint8_t> block;
    };
    const Case cases[] = {
        {1, Block22(2, {0x09, 0xA4})},
        {2, Block22(2, {0x09, 0x94})},
        {3, Block22(4, {0x12, 0x94})},
        {4, ExtendedBlock()},
        {0, kDefaultBlock},
        {5, kDefaultBlock},
        {255, kDefaultBlock},
        {256, kDefaultBlock},  // low byte 0
        {257, Block22(2, {0x09, 0xA4})},
        {260, ExtendedBlock()},
        {-255, Block22(2, {0x09, 0xA4})},  // 0xFFFFFF01
    };
    SplitterObject splitter;
    for (const Case& c : cases) {
        EXPECT_EQ(splitter.Control()->SetOutputFormat(c.value), 1);
        CMediaType mt;
        ASSERT_EQ(splitter.Filter()->GetMediaType(0, &mt), S_OK) << c.value;
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RAW_AAC1) << c.value;
        EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx) << c.value;
        ASSERT_EQ(mt.FormatLength(), c.block.size()) << c.value;
        EXPECT_EQ(std::vector<std::uint8_t>(mt.Format(), mt.Format() + mt.FormatLength()), c.block)
            << c.value;
    }
}

TEST(SplitterNegotiation, BufferSizingNeedsAConnectedInput) {
    SplitterObject splitter;
    ALLOCATOR_PROPERTIES request = {3, 4, 5, 6};
    // Pins exist once asked for; the input is not connected.
    ASSERT_EQ(splitter.Filter()->GetPinCount(), 2);
    EXPECT_EQ(splitter.Filter()->DecideBufferSize(nullptr, &request), E_UNEXPECTED);
    EXPECT_EQ(request.cBuffers, 3);
    EXPECT_EQ(request.cbBuffer, 4);
    EXPECT_EQ(request.cbAlign, 5);
    EXPECT_EQ(request.cbPrefix, 6);
}

}  // namespace

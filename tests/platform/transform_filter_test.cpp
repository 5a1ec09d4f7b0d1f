// CTransformFilter and its pins, driven by hand: the test thread pushes samples into the input
// pin while the filters around it are paused, so every result can be checked at once.

#include "platform/transform_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/filter_graph.h"
#include "tests/platform/dshow_fixtures.h"
#include "tests/support/pass_through.h"
#include "tests/support/test_sink.h"
#include "tests/support/test_source.h"

namespace korvo::test {
namespace {

using Kind = SinkRecord::Kind;

template <typename T>
T* Query(IUnknown* object, REFIID iid) {
    void* result = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &result), S_OK);
    return static_cast<T*>(result);
}

class TransformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_objects = CBaseObject::ObjectsActive();
        pool.emplace();
        graph = CFilterGraph::Create();
        source = CTestSource::Create(StreamType());
        transform = CPassThroughTransform::Create(2, 512);
        sink = CTestSink::Create();
        ASSERT_EQ(graph->AddFilter(source, L"source"), S_OK);
        ASSERT_EQ(graph->AddFilter(transform, L"transform"), S_OK);
        ASSERT_EQ(graph->AddFilter(sink, L"sink"), S_OK);
        input = Query<IMemInputPin>(transform->InputPin(), IID_IMemInputPin);
    }
    void TearDown() override {
        pool.reset();
        input->Release();
        graph->Stop();
        source->Release();
        transform->Release();
        sink->Release();
        graph->Release();
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects) << "objects leaked";
    }
    void ConnectInput() {
        ASSERT_EQ(graph->Connect(source->OutputPin(), transform->InputPin()), S_OK);
    }
    void ConnectOutput() {
        ASSERT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), S_OK);
    }
    // The transform and the sink paused, the source left stopped (no streaming thread).
    void PauseDownstream() {
        ASSERT_EQ(sink->Pause(), S_OK);
        ASSERT_EQ(transform->Pause(), S_OK);
    }
    HRESULT Push(IMediaSample* sample) {
        const HRESULT hr = input->Receive(sample);
        sample->Release();
        return hr;
    }
    std::vector<CFilterGraph::Event> Events() {
        std::vector<CFilterGraph::Event> events;
        CFilterGraph::Event event{};
        while (graph->GetEvent(&event, 0) == S_OK) {
            events.push_back(event);
        }
        return events;
    }

    CFilterGraph* graph = nullptr;
    CTestSource* source = nullptr;
    CPassThroughTransform* transform = nullptr;
    CTestSink* sink = nullptr;
    IMemInputPin* input = nullptr;
    std::optional<SamplePool> pool;

  private:
    LONG m_objects = 0;
};

TEST_F(TransformTest, PinsAreNamedAndInterfacesShareOneIdentity) {
    EXPECT_EQ(transform->GetPinCount(), 2);
    IPin* found = nullptr;
    ASSERT_EQ(transform->FindPin(L"XForm In", &found), S_OK);
    EXPECT_EQ(found, transform->InputPin());
    found->Release();
    ASSERT_EQ(transform->FindPin(L"XForm Out", &found), S_OK);
    EXPECT_EQ(found, transform->OutputPin());
    found->Release();
    EXPECT_EQ(transform->FindPin(L"Out", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    IBaseFilter* base = static_cast<IBaseFilter*>(transform);
    for (const IID& iid : {IID_IBaseFilter, IID_IMediaFilter, IID_IPersist}) {
        void* p = nullptr;
        ASSERT_EQ(base->QueryInterface(iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<void*>(base));
        base->Release();
    }
    IAMovieSetup* setup = Query<IAMovieSetup>(base, IID_IAMovieSetup);
    EXPECT_EQ(setup->Register(), S_FALSE);  // no setup record
    EXPECT_EQ(setup->Unregister(), S_FALSE);
    IUnknown* viaSetup = Query<IUnknown>(setup, IID_IUnknown);
    IUnknown* viaBase = Query<IUnknown>(base, IID_IUnknown);
    EXPECT_EQ(viaSetup, viaBase);
    viaSetup->Release();
    viaBase->Release();
    setup->Release();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(base->QueryInterface(IID_IPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(base->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

// An outer object that aggregates the transform: every interface of the inner object, its pins
// included, must reach the outer's reference count and QueryInterface.
class Outer : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    IUnknown* inner = nullptr;  // the inner's non-delegating unknown
    int refs = 1;
    int queries = 0;
};

TEST(TransformAggregationTest, InterfacesForwardToTheOuterObject) {
    const LONG objects = CBaseObject::ObjectsActive();
    Outer outer;
    CPassThroughTransform* filter = CPassThroughTransform::Create(2, 64, &outer);
    outer.inner = filter->GetNonDelegatingUnknown();
    EXPECT_EQ(outer.refs, 1) << "creation adds no reference to the outer";

    IBaseFilter* base = static_cast<IBaseFilter*>(filter);
    base->AddRef();
    EXPECT_EQ(outer.refs, 2);
    base->Release();
    filter->InputPin()->AddRef();
    EXPECT_EQ(outer.refs, 2) << "a pin counts on its filter, which counts on the outer";
    filter->InputPin()->Release();

    void* p = nullptr;
    ASSERT_EQ(base->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(&outer));
    EXPECT_EQ(outer.queries, 1);
    outer.Release();

    outer.inner->Release();  // the aggregate lets go of the inner object
    EXPECT_EQ(CBaseObject::ObjectsActive(), objects);
}

TEST_F(TransformTest, OutputOffersNothingUntilTheInputIsConnected) {
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(transform->OutputPin()->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 7;
    EXPECT_EQ(types->Next(1, &type, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    const CMediaType stream = StreamType();
    EXPECT_EQ(transform->OutputPin()->QueryAccept(&stream), S_FALSE);  // CheckMediaType refuses
    EXPECT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), VFW_E_NO_ACCEPTABLE_TYPES);

    ConnectInput();
    types->Reset();
    ASSERT_EQ(types->Next(1, &type, &fetched), S_OK);
    EXPECT_EQ(CMediaType(*type), stream);
    DeleteMediaType(type);
    types->Release();
    EXPECT_EQ(transform->OutputPin()->QueryAccept(&stream), S_OK);
    ConnectOutput();
    EXPECT_EQ(sink->ConnectionType(), stream);
    EXPECT_TRUE(transform->LocksHeld()) << "GetMediaType and DecideBufferSize under m_csFilter";
}

TEST_F(TransformTest, InputTypeCheckRunsBeforeTheTransformCheck) {
    transform->RefuseSubtype(kSubtypeB);
    const CMediaType refused = StreamType(kSubtypeB);
    EXPECT_EQ(transform->InputPin()->QueryAccept(&refused), S_FALSE);
    CTestSource* other = CTestSource::Create(refused);
    ASSERT_EQ(graph->AddFilter(other, L"other"), S_OK);
    EXPECT_EQ(graph->Connect(other->OutputPin(), transform->InputPin()), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_EQ(graph->RemoveFilter(other), S_OK);
    other->Release();
}

// The input pin's checks in their order: each row sets up a state in which an earlier check and
// a later one would both fail, and expects the earlier one's code.
TEST_F(TransformTest, ReceiveChecksRunInOrder) {
    ConnectInput();
    EXPECT_EQ(input->Receive(nullptr), E_POINTER) << "1 before 2";
    EXPECT_EQ(Push(pool->Make({1})), VFW_E_NOT_CONNECTED) << "2 before 3 (stopped)";
    ASSERT_EQ(transform->Pause(), S_OK);  // output unconnected: paused without streaming
    EXPECT_EQ(transform->StartCount(), 0);
    EXPECT_EQ(Push(pool->Make({1})), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(transform->Stop(), S_OK);

    ConnectOutput();
    EXPECT_EQ(Push(pool->Make({1})), VFW_E_WRONG_STATE) << "3";
    PauseDownstream();
    FakeSample failing(true, MakeHresult(0x80041234u));
    EXPECT_EQ(input->Receive(&failing), MakeHresult(0x80041234u)) << "5: GetProperties unchanged";
    EXPECT_EQ(Push(pool->Make({1, 2, 3})), S_OK);

    transform->RefuseSubtype(kSubtypeB);
    const CMediaType refused = StreamType(kSubtypeB);
    EXPECT_EQ(Push(pool->Make({4}, std::nullopt, std::nullopt, true, &refused)),
              VFW_E_INVALIDMEDIATYPE)
        << "6";
    EXPECT_EQ(Push(pool->Make({5})), VFW_E_RUNTIME_ERROR) << "4";
    EXPECT_EQ(input->Receive(&failing), VFW_E_RUNTIME_ERROR) << "4 before 5";
    EXPECT_EQ(transform->InputPin()->EndOfStream(), VFW_E_RUNTIME_ERROR);

    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_EQ(events[0].param1, VFW_E_TYPE_NOT_ACCEPTED);
    ASSERT_EQ(sink->SampleCount(), 1u) << "only the good sample got through";
    EXPECT_EQ(sink->Records()[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(TransformTest, RunTimeErrorLastsUntilAStop) {
    ConnectInput();
    ConnectOutput();
    PauseDownstream();
    transform->RefuseSubtype(kSubtypeB);
    const CMediaType refused = StreamType(kSubtypeB);
    const CMediaType accepted = StreamType(kSubtypeA);
    EXPECT_EQ(Push(pool->Make({1}, std::nullopt, std::nullopt, true, &refused)),
              VFW_E_INVALIDMEDIATYPE);
    ASSERT_EQ(transform->Run(0), S_OK);
    ASSERT_EQ(transform->Pause(), S_OK);
    EXPECT_EQ(Push(pool->Make({2})), VFW_E_RUNTIME_ERROR) << "run and pause keep the state";
    EXPECT_EQ(transform->InputPin()->BeginFlush(), S_OK);
    EXPECT_EQ(transform->InputPin()->EndFlush(), S_OK);
    EXPECT_EQ(Push(pool->Make({3})), VFW_E_RUNTIME_ERROR) << "a flush keeps it";

    ASSERT_EQ(transform->Stop(), S_OK);
    ASSERT_EQ(transform->Pause(), S_OK);
    EXPECT_EQ(Push(pool->Make({4}, std::nullopt, std::nullopt, true, &accepted)), S_OK);
    EXPECT_EQ(Push(pool->Make({5})), S_OK);
    EXPECT_EQ(sink->SampleCount(), 2u);
}

TEST_F(TransformTest, ReceiveMultipleStopsAtTheFirstSampleThatIsNotAccepted) {
    ConnectInput();
    ConnectOutput();
    PauseDownstream();
    transform->RefuseSubtype(kSubtypeB);
    const CMediaType refused = StreamType(kSubtypeB);
    IMediaSample* samples[3] = {pool->Make({1}),
                                pool->Make({2}, std::nullopt, std::nullopt, true, &refused),
                                pool->Make({3})};
    LONG processed = -1;
    EXPECT_EQ(input->ReceiveMultiple(samples, 3, &processed), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(processed, 1);
    for (IMediaSample* sample : samples) {
        sample->Release();
    }
    EXPECT_EQ(sink->SampleCount(), 1u);
}

TEST_F(TransformTest, ReceiveCanBlockAsksTheDownstreamPin) {
    ConnectInput();
    EXPECT_EQ(input->ReceiveCanBlock(), S_OK) << "no connected output";
    ConnectOutput();
    EXPECT_EQ(input->ReceiveCanBlock(), S_OK);
    sink->SetCanBlock(false);
    EXPECT_EQ(input->ReceiveCanBlock(), S_FALSE);
}

// What InitializeOutputSample passes to GetBuffer and copies onto the output sample.
TEST_F(TransformTest, OutputSampleTakesTheInputTimesAndFlags) {
    ConnectInput();
    ConnectOutput();
    ASSERT_NE(sink->OwnAllocator(), nullptr);
    ASSERT_EQ(transform->OutputAllocator(), static_cast<IMemAllocator*>(sink->OwnAllocator()));
    PauseDownstream();

    struct Case {
        std::optional<REFERENCE_TIME> start, stop;
        bool sync, discontinuity, preroll;
        DWORD flags;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, false, false, 0},
        {100, std::nullopt, false, false, false, AM_GBF_NOTASYNCPOINT},
        {100, 250, true, true, true, 0},
    };
    for (const Case& c : cases) {
        IMediaSample* sample = pool->Make({9, 8}, c.start, c.stop, c.sync);
        sample->SetDiscontinuity(c.discontinuity);
        sample->SetPreroll(c.preroll);
        EXPECT_EQ(Push(sample), S_OK);
    }
    FakeSample plain(false);  // IMediaSample only: recorded one property at a time
    plain.start = 40;
    plain.sync = false;
    plain.discontinuity = true;
    EXPECT_EQ(input->Receive(&plain), S_OK);

    const auto calls = sink->OwnAllocator()->Calls();
    const auto records = sink->Records();
    ASSERT_EQ(calls.size(), 4u);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].start, cases[i].start);
        EXPECT_EQ(calls[i].stop, cases[i].stop);
        EXPECT_EQ(calls[i].flags, cases[i].flags);
        EXPECT_EQ(records[i].bytes, (std::vector<std::uint8_t>{9, 8}));
        EXPECT_EQ(records[i].start, cases[i].start);
        EXPECT_EQ(records[i].stop, cases[i].stop);
        EXPECT_EQ(records[i].syncPoint, cases[i].sync);
        EXPECT_EQ(records[i].discontinuity, cases[i].discontinuity);
        EXPECT_EQ(records[i].preroll, cases[i].preroll);
    }
    EXPECT_EQ(calls[3].start, 40);
    EXPECT_EQ(calls[3].stop, std::nullopt);
    EXPECT_EQ(calls[3].flags, AM_GBF_NOTASYNCPOINT);
    EXPECT_EQ(records[3].start, 40);
    EXPECT_FALSE(records[3].syncPoint);
    EXPECT_TRUE(records[3].discontinuity);
    EXPECT_EQ(records[3].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// An allocator whose samples speak IMediaSample only, so that InitializeOutputSample copies the
// properties one at a time. Each sample is a wrapper around one of an inner CMemAllocator's.
class CPlainAllocator : public CBaseObject, public IMemAllocator {
  public:
    CPlainAllocator() : CBaseObject(L"plain allocator") { CreateMemoryAllocator(&m_inner); }
    ~CPlainAllocator() override { m_inner->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            return GetInterface(static_cast<IMemAllocator*>(this), ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* r,
                                            ALLOCATOR_PROPERTIES* a) override {
        return m_inner->SetProperties(r, a);
    }
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* p) override {
        return m_inner->GetProperties(p);
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return m_inner->Commit(); }
    HRESULT STDMETHODCALLTYPE Decommit() override { return m_inner->Decommit(); }
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                        REFERENCE_TIME* stop, DWORD flags) override {
        IMediaSample* inner = nullptr;
        const HRESULT hr = m_inner->GetBuffer(&inner, start, stop, flags);
        *sample = SUCCEEDED(hr) ? new Plain(inner) : nullptr;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample*) override { return E_NOTIMPL; }

  private:
    class Plain : public CBaseObject, public IMediaSample {
      public:
        explicit Plain(IMediaSample* inner) : CBaseObject(L"plain sample"), m_s(inner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (riid == IID_IUnknown || riid == IID_IMediaSample) {
                return GetInterface(static_cast<IMediaSample*>(this), ppv);
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
        ULONG STDMETHODCALLTYPE Release() override {
            const ULONG left = --m_refs;
            if (left == 0) {
                m_s->Release();
                delete this;
            }
            return left;
        }
        HRESULT STDMETHODCALLTYPE GetPointer(BYTE** b) override { return m_s->GetPointer(b); }
        LONG STDMETHODCALLTYPE GetSize() override { return m_s->GetSize(); }
        HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
            return m_s->GetTime(a, b);
        }
        HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
            return m_s->SetTime(a, b);
        }
        HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return m_s->IsSyncPoint(); }
        HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL v) override { return m_s->SetSyncPoint(v); }
        HRESULT STDMETHODCALLTYPE IsPreroll() override { return m_s->IsPreroll(); }
        HRESULT STDMETHODCALLTYPE SetPreroll(BOOL v) override { return m_s->SetPreroll(v); }
        LONG STDMETHODCALLTYPE GetActualDataLength() override { return m_s->GetActualDataLength(); }
        HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG v) override {
            return m_s->SetActualDataLength(v);
        }
        HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** t) override {
            return m_s->GetMediaType(t);
        }
        HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* t) override {
            return m_s->SetMediaType(t);
        }
        HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return m_s->IsDiscontinuity(); }
        HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL v) override {
            return m_s->SetDiscontinuity(v);
        }
        HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* a, LONGLONG* b) override {
            return m_s->GetMediaTime(a, b);
        }
        HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* a, LONGLONG* b) override {
            return m_s->SetMediaTime(a, b);
        }

      private:
        IMediaSample* const m_s;
        std::atomic<ULONG> m_refs{1};
    };

    IMemAllocator* m_inner = nullptr;
    std::atomic<ULONG> m_refs{0};
};

TEST_F(TransformTest, OutputSampleWithoutSample2GetsPropertiesOneByOne) {
    auto* plain = new CPlainAllocator();
    plain->AddRef();
    sink->UseAllocator(plain);
    plain->Release();
    ConnectInput();
    ConnectOutput();
    ASSERT_EQ(transform->OutputAllocator(), static_cast<IMemAllocator*>(plain));
    PauseDownstream();

    IMediaSample* sample = pool->Make({7}, 300, 400, true);
    sample->SetDiscontinuity(TRUE);
    sample->SetPreroll(TRUE);
    LONGLONG mediaStart = 11;
    LONGLONG mediaStop = 12;
    sample->SetMediaTime(&mediaStart, &mediaStop);
    EXPECT_EQ(Push(sample), S_OK);
    EXPECT_EQ(Push(pool->Make({8}, 500)), S_OK);

    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].start, 300);
    EXPECT_EQ(records[0].stop, 400);
    EXPECT_TRUE(records[0].syncPoint);
    EXPECT_TRUE(records[0].discontinuity);
    EXPECT_FALSE(records[0].preroll) << "only IMediaSample2 carries the preroll flag";
    EXPECT_EQ(records[0].mediaStart, 11);
    EXPECT_EQ(records[0].mediaStop, 12);
    EXPECT_EQ(records[1].start, 500);
    EXPECT_EQ(records[1].stop, std::nullopt);
    EXPECT_EQ(records[1].mediaStart, std::nullopt);
}

TEST_F(TransformTest, DeliverNeedsADownstreamPinAndSetMediaTypeAnswersAreIgnored) {
    IMediaSample* sample = pool->Make({1});
    EXPECT_EQ(transform->DeliverOutput(sample), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(transform->DeliverOutputEndOfStream(), VFW_E_NOT_CONNECTED);
    transform->FailSetMediaType(E_FAIL);
    ConnectInput();
    ConnectOutput();
    ASSERT_EQ(sink->Pause(), S_OK);
    EXPECT_EQ(transform->DeliverOutput(sample), S_OK);
    sample->Release();
    EXPECT_EQ(transform->DeliverOutputEndOfStream(), S_OK);
    EXPECT_EQ(sink->Records().size(), 2u);
}

struct FallbackCase {
    const char* name;
    HRESULT refusal;  // of the sink's own allocator
    LONG bufferSize;  // the transform's request
    HRESULT connect;
    std::size_t requests;
    bool ownAllocator;  // the transform ends up with its own
};

// The parameter as the test's name shows it, not as a dump of its bytes.
void PrintTo(const FallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class AllocatorFallbackTest : public TransformTest,
                              public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(AllocatorFallbackTest, DownstreamAllocatorFirstThenTheOutputPinsOwn) {
    const FallbackCase& c = GetParam();
    transform->Release();
    ASSERT_EQ(graph->RemoveFilter(transform), S_OK);
    transform = CPassThroughTransform::Create(3, c.bufferSize);
    ASSERT_EQ(graph->AddFilter(transform, L"transform"), S_OK);
    input->Release();
    input = Query<IMemInputPin>(transform->InputPin(), IID_IMemInputPin);

    sink->SetAllocatorRequirements(ALLOCATOR_PROPERTIES{10, 100, 0, 8});
    sink->RefuseOwnAllocator(c.refusal);
    ConnectInput();
    EXPECT_EQ(graph->Connect(transform->OutputPin(), sink->InputPin()), c.connect);
    const auto requests = transform->BufferRequests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const ALLOCATOR_PROPERTIES& request : requests) {
        EXPECT_EQ(request.cbAlign, 1) << "alignment 0 raised to 1";
        EXPECT_EQ(request.cbPrefix, 8);
        EXPECT_EQ(request.cBuffers, 10);
    }
    if (SUCCEEDED(c.connect)) {
        IMemAllocator* used = transform->OutputAllocator();
        EXPECT_EQ(used == static_cast<IMemAllocator*>(sink->OwnAllocator()), !c.ownAllocator);
        EXPECT_EQ(sink->NotifiedAllocator(), used);
    } else {
        IPin* peer = nullptr;
        EXPECT_EQ(transform->OutputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(sink->InputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorFallbackTest,
    ::testing::Values(FallbackCase{"DownstreamAccepted", S_OK, 512, S_OK, 1, false},
                      FallbackCase{"NotifyRefused", E_FAIL, 512, S_OK, 2, true},
                      FallbackCase{"BothRefuseTheSize", S_OK, -1, E_INVALIDARG, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransformTest, PauseStartsStreamingUnderBothLocksAndOnlyFromStopped) {
    ConnectInput();
    ConnectOutput();
    transform->FailStreaming(E_FAIL, S_OK);
    EXPECT_EQ(transform->Pause(), E_FAIL);
    FILTER_STATE state = State_Running;
    transform->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    IMediaSample* sample = nullptr;
    EXPECT_EQ(transform->OutputAllocator()->GetBuffer(&sample, nullptr, nullptr, 0),
              VFW_E_NOT_COMMITTED)
        << "pins are activated only after StartStreaming succeeded";

    transform->FailStreaming(S_OK, E_FAIL);
    ASSERT_EQ(transform->Pause(), S_OK);
    ASSERT_EQ(transform->Run(0), S_OK);
    ASSERT_EQ(transform->Pause(), S_OK);
    EXPECT_EQ(transform->StartCount(), 2) << "pause from running does not start again";
    EXPECT_EQ(transform->Stop(), E_FAIL);
    transform->GetState(0, &state);
    EXPECT_EQ(state, State_Paused) << "stopped only when StopStreaming succeeds";
    transform->FailStreaming(S_OK, S_OK);
    EXPECT_EQ(transform->Stop(), S_OK);
    EXPECT_EQ(transform->StopCount(), 2);
    EXPECT_TRUE(transform->LocksHeld());
}

TEST_F(TransformTest, StopWaitsForTheReceiveInProgress) {
    ConnectInput();
    ConnectOutput();
    PauseDownstream();
    sink->SetMode(CTestSink::Mode::Block);
    std::thread streaming([&] { EXPECT_EQ(Push(pool->Make({1})), S_OK); });
    ASSERT_TRUE(sink->WaitUntilBlocked(5000));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(transform->Stop(), S_OK);
        stopped = true;
    });
    EXPECT_TRUE(transform->WaitUntilReceiveLockWaited(5000)) << "Stop never waited for Receive";
    EXPECT_FALSE(stopped) << "Stop returned while Receive was still delivering";
    sink->Unblock();
    streaming.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sink->SampleCount(), 1u);
}

TEST_F(TransformTest, EndOfStreamNeverOvertakesASampleInsideReceive) {
    ConnectInput();
    ConnectOutput();
    PauseDownstream();
    // Blocked inside the transform, so only the transform's own lock can hold the end back.
    transform->BlockTransform();
    std::thread streaming([&] { EXPECT_EQ(Push(pool->Make({1})), S_OK); });
    ASSERT_TRUE(transform->WaitUntilBlocked(5000));
    std::thread ender([&] { EXPECT_EQ(transform->InputPin()->EndOfStream(), S_OK); });
    EXPECT_TRUE(transform->WaitUntilReceiveLockWaited(5000)) << "the end of stream never waited";
    EXPECT_TRUE(sink->Records().empty());
    transform->Unblock();
    streaming.join();
    ender.join();
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, Kind::Sample);
    EXPECT_EQ(records[1].kind, Kind::EndOfStream);
}

TEST_F(TransformTest, StopReleasesAnUpstreamThreadWaitingForAnInputBuffer) {
    ConnectInput();
    ConnectOutput();
    PauseDownstream();
    IMemAllocator* upstream = nullptr;
    ASSERT_EQ(input->GetAllocator(&upstream), S_OK);  // the one the source was told to use
    ASSERT_EQ(upstream->Commit(), S_OK);
    std::vector<IMediaSample*> held(4);  // the source asked for 4
    for (IMediaSample*& sample : held) {
        ASSERT_EQ(upstream->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    }
    HRESULT waited = S_OK;
    std::thread waiting([&] {
        IMediaSample* sample = nullptr;
        waited = upstream->GetBuffer(&sample, nullptr, nullptr, 0);
    });
    // The pin's own allocator: Stop must release a thread already waiting in it.
    auto* pool = static_cast<CMemAllocator*>(upstream);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->WaitingCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool->WaitingCount(), 1) << "GetBuffer did not wait";
    EXPECT_EQ(transform->Stop(), S_OK);
    waiting.join();
    EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
    for (IMediaSample* sample : held) {
        sample->Release();
    }
    upstream->Release();
}

TEST_F(TransformTest, FlushNeedsBothPinsAndSamplesStillPassWhileFlushing) {
    ConnectInput();
    EXPECT_EQ(transform->InputPin()->BeginFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(transform->InputPin()->EndFlush(), VFW_E_NOT_CONNECTED);
    ConnectOutput();
    PauseDownstream();
    ASSERT_EQ(transform->InputPin()->BeginFlush(), S_OK);
    EXPECT_EQ(Push(pool->Make({1})), S_FALSE) << "the transform passes it; the sink refuses it";
    ASSERT_EQ(transform->InputPin()->EndFlush(), S_OK);
    ASSERT_EQ(transform->InputPin()->NewSegment(10, 20, 1.5), S_OK);
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, Kind::BeginFlush);
    EXPECT_EQ(records[1].kind, Kind::EndFlush);
    EXPECT_EQ(records[2].kind, Kind::NewSegment);
    EXPECT_EQ(records[2].segmentStart, 10);
    EXPECT_EQ(records[2].segmentStop, 20);
    EXPECT_EQ(records[2].rate, 1.5);
}

TEST_F(TransformTest, PauseWithTheInputUnconnectedSendsEndOfStreamOnce) {
    ConnectInput();
    ConnectOutput();
    ASSERT_EQ(graph->DisconnectBoth(transform->InputPin()), S_OK);
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(transform->Pause(), S_OK);
    ASSERT_EQ(transform->Run(0), S_OK);
    ASSERT_EQ(transform->Pause(), S_OK);
    EXPECT_EQ(transform->StartCount(), 0);
    ASSERT_EQ(sink->Records().size(), 1u);
    EXPECT_EQ(sink->Records()[0].kind, Kind::EndOfStream);
}

class RecordingQualitySink : public IQualityControl {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override {
        from = sender;
        last = q;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl*) override { return E_NOTIMPL; }
    IBaseFilter* from = nullptr;
    Quality last{};
};

TEST_F(TransformTest, QualityMessagesGoUpstream) {
    ConnectInput();
    ConnectOutput();
    IQualityControl* output = Query<IQualityControl>(transform->OutputPin(), IID_IQualityControl);
    const Quality q{Flood, 900, 5000, 1200};
    EXPECT_EQ(output->Notify(sink, q), E_NOTIMPL) << "reached the source pin, which ignores it";
    RecordingQualitySink upstream;
    IQualityControl* in = Query<IQualityControl>(transform->InputPin(), IID_IQualityControl);
    in->SetSink(&upstream);
    EXPECT_EQ(output->Notify(sink, q), S_OK);
    EXPECT_EQ(upstream.from, static_cast<IBaseFilter*>(transform));
    EXPECT_EQ(upstream.last.Proportion, 900);
    EXPECT_EQ(upstream.last.Late, 5000);
    in->SetSink(nullptr);
    in->Release();
    output->Release();
}

}  // namespace
}  // namespace korvo::test

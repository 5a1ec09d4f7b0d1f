#pragma once
// A graph of the test source, the splitter and a sink, shared by the splitter's tests and its
// benchmark. Besides streaming through the graph, it can drive the splitter's input pin directly
// from the calling thread ("direct drive"): the sink and the splitter are paused on their own
// while the source stays stopped, and each Send hands one sample of the harness's own allocator
// to the input pin's Receive, so that its result can be seen.
//
// CCountingSink is a renderer that only counts and sums what it receives: nothing in it allocates
// per sample, unlike the recording sink.

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "filter/splitter_control.h"
#include "filter/splitter_filter.h"
#include "platform/filter_graph.h"
#include "platform/mem_allocator.h"
#include "platform/renderer.h"
#include "tests/support/test_source.h"

namespace korvo_test {

inline CMediaType SuperFrameInputType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    mt.SetFormatType(&GUID_NULL);
    return mt;
}

// {3E0C2A1B-6F4D-4B8E-9A77-51C2D0E4B913}
inline constexpr CLSID kClsidCountingSink = {
    0x3E0C2A1B, 0x6F4D, 0x4B8E, {0x9A, 0x77, 0x51, 0xC2, 0xD0, 0xE4, 0xB9, 0x13}};

class CCountingSink : public CBaseRenderer {
  public:
    // A new sink with one reference.
    static CCountingSink* Create() {
        auto* sink = new CCountingSink();
        sink->AddRef();
        return sink;
    }

    IPin* InputPin() { return GetPin(0); }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT DoRenderSample(IMediaSample* sample) override {
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const LONG length = sample->GetActualDataLength();
        ++samples;
        bytes += length;
        if (buffer != nullptr && length > 0) {
            lastFirstByte = buffer[0];
        }
        return S_OK;
    }

    long long samples = 0;  // under m_csReceive
    long long bytes = 0;
    int lastFirstByte = -1;

  private:
    CCountingSink() : CBaseRenderer(kClsidCountingSink, L"counting sink", nullptr) {}
};

// Properties of one sample for direct drive.
struct InputSample {
    std::vector<std::uint8_t> bytes;
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;  // only with a start
    bool syncPoint = true;
    bool discontinuity = false;
    bool preroll = false;
    const CMediaType* typeChange = nullptr;
};

class SplitterGraph {
  public:
    static constexpr LONG kInputBufferSize = 8192;

    // `sinkFilter` and `sinkPin` stay the caller's; the graph takes its own reference.
    SplitterGraph(IBaseFilter* sinkFilter, IPin* sinkPin,
                  std::vector<korvo::test::SourceItem> script = {})
        : sink(sinkFilter), sinkInput(sinkPin) {
        graph = CFilterGraph::Create();
        source = korvo::test::CTestSource::Create(SuperFrameInputType(), std::move(script),
                                                  {4, kInputBufferSize, 1, 0});
        HRESULT hr = S_OK;
        CUnknown* object = CSplitterFilter::CreateInstance(nullptr, &hr);
        splitter = static_cast<CSplitterFilter*>(object);
        splitter->GetNonDelegatingUnknown()->AddRef();
        control = splitter;
        filter = splitter;
        input = splitter->GetPin(0);
        output = splitter->GetPin(1);
        input->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput));

        CreateMemoryAllocator(&allocator);
        ALLOCATOR_PROPERTIES request = {2, kInputBufferSize, 1, 0};
        ALLOCATOR_PROPERTIES actual = {};
        allocator->SetProperties(&request, &actual);
        allocator->Commit();
    }

    ~SplitterGraph() {
        StopDownstream();
        allocator->Decommit();
        allocator->Release();
        memInput->Release();
        graph->Release();  // stops, disconnects and releases every filter it holds
        source->Release();
        splitter->GetNonDelegatingUnknown()->Release();
    }
    SplitterGraph(const SplitterGraph&) = delete;
    SplitterGraph& operator=(const SplitterGraph&) = delete;

    // Adds the three filters and connects source -> splitter -> sink.
    HRESULT Build() {
        HRESULT hr = graph->AddFilter(source, L"source");
        if (SUCCEEDED(hr)) {
            hr = graph->AddFilter(filter, L"splitter");
        }
        if (SUCCEEDED(hr)) {
            hr = graph->AddFilter(sink, L"sink");
        }
        if (SUCCEEDED(hr)) {
            hr = graph->Connect(source->OutputPin(), input);
        }
        if (SUCCEEDED(hr)) {
            hr = graph->Connect(output, sinkInput);
        }
        return hr;
    }

    // Plays the source's script to its end of stream and stops. S_OK when the graph completed.
    HRESULT Play(DWORD timeoutMs = 10000) {
        HRESULT hr = graph->Run();
        if (FAILED(hr)) {
            return hr;
        }
        LONG code = 0;
        hr = graph->WaitForCompletion(timeoutMs, &code);
        const HRESULT stopped = graph->Stop();
        if (FAILED(hr)) {
            return hr;
        }
        if (code != EC_COMPLETE) {
            return E_FAIL;
        }
        return stopped;
    }

    // Direct drive: the sink and the splitter leave the stopped state, the source does not.
    HRESULT PauseDownstream() {
        const HRESULT hr = sink->Pause();
        return FAILED(hr) ? hr : filter->Pause();
    }
    HRESULT RunDownstream() {
        const HRESULT hr = sink->Run(0);
        return FAILED(hr) ? hr : filter->Run(0);
    }
    HRESULT StopDownstream() {
        const HRESULT hr = filter->Stop();
        const HRESULT sinkHr = sink->Stop();
        return FAILED(hr) ? hr : sinkHr;
    }

    // One sample through the splitter's input pin; its Receive's result.
    HRESULT Send(const InputSample& in) {
        IMediaSample* sample = nullptr;
        HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            return hr;
        }
        Fill(sample, in);
        hr = memInput->Receive(sample);
        sample->Release();
        return hr;
    }
    HRESULT Send(const std::vector<std::uint8_t>& bytes) {
        InputSample in;
        in.bytes = bytes;
        return Send(in);
    }

    // Sends the same prepared sample `count` times (nothing is allocated per call).
    HRESULT SendRepeatedly(const InputSample& in, int count) {
        IMediaSample* sample = nullptr;
        HRESULT hr = allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            return hr;
        }
        Fill(sample, in);
        for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
            hr = memInput->Receive(sample);
        }
        sample->Release();
        return hr;
    }

    CBaseOutputPin* OutputPin() const { return static_cast<CBaseOutputPin*>(output); }

    CFilterGraph* graph = nullptr;
    korvo::test::CTestSource* source = nullptr;
    CSplitterFilter* splitter = nullptr;
    ISplitterControl* control = nullptr;
    IBaseFilter* filter = nullptr;
    CBasePin* input = nullptr;
    CBasePin* output = nullptr;
    IMemInputPin* memInput = nullptr;
    IBaseFilter* sink = nullptr;
    IPin* sinkInput = nullptr;
    IMemAllocator* allocator = nullptr;

  private:
    static void Fill(IMediaSample* sample, const InputSample& in) {
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const LONG length = static_cast<LONG>(in.bytes.size());
        if (length > 0) {
            std::memcpy(buffer, in.bytes.data(), in.bytes.size());
        }
        sample->SetActualDataLength(length);
        if (in.start) {
            REFERENCE_TIME start = *in.start;
            REFERENCE_TIME stop = in.stop.value_or(0);
            sample->SetTime(&start, in.stop ? &stop : nullptr);
        } else {
            sample->SetTime(nullptr, nullptr);
        }
        sample->SetSyncPoint(in.syncPoint ? TRUE : FALSE);
        sample->SetDiscontinuity(in.discontinuity ? TRUE : FALSE);
        sample->SetPreroll(in.preroll ? TRUE : FALSE);
        sample->SetMediaType(in.typeChange != nullptr ? const_cast<CMediaType*>(in.typeChange)
                                                      : nullptr);
    }
};

}  // namespace korvo_test

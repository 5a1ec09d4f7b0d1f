// What the DirectShow base classes cost per sample: one allocator round trip (GetBuffer and the
// sample's release), and one sample through a pass-through transform into a sink that drops it
// (the input pin's checks, the output buffer, the property copy, the copy of the bytes, delivery).

#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/filter_graph.h"
#include "platform/mem_allocator.h"
#include "platform/renderer.h"
#include "tests/support/pass_through.h"
#include "tests/support/test_source.h"

namespace {

// {3C7E7A10-5B7B-4C51-8D0E-2A4B6F1C9D10}
constexpr CLSID kClsidNullSink = {
    0x3C7E7A10, 0x5B7B, 0x4C51, {0x8D, 0x0E, 0x2A, 0x4B, 0x6F, 0x1C, 0x9D, 0x10}};

class CNullSink : public CBaseRenderer {
  public:
    CNullSink() : CBaseRenderer(kClsidNullSink, L"null sink", nullptr) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
};

void BM_AllocatorRoundTrip(benchmark::State& state) {
    IMemAllocator* allocator = nullptr;
    CreateMemoryAllocator(&allocator);
    ALLOCATOR_PROPERTIES request{100, 2640, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    allocator->SetProperties(&request, &actual);
    allocator->Commit();
    for (auto _ : state) {
        IMediaSample* sample = nullptr;
        allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(sample);
        sample->Release();
    }
    allocator->Decommit();
    allocator->Release();
}
BENCHMARK(BM_AllocatorRoundTrip);

void BM_TransformSample(benchmark::State& state) {
    const auto bytes = static_cast<LONG>(state.range(0));
    CMediaType type;
    type.SetType(&MEDIATYPE_Stream);
    type.SetFormatType(&FORMAT_None);
    CFilterGraph* graph = CFilterGraph::Create();
    auto* source = korvo::test::CTestSource::Create(type);
    auto* transform = korvo::test::CPassThroughTransform::Create(100, 2640);
    auto* sink = new CNullSink();
    sink->AddRef();
    graph->AddFilter(source, L"source");
    graph->AddFilter(transform, L"transform");
    graph->AddFilter(sink, L"sink");
    graph->Connect(source->OutputPin(), transform->InputPin());
    graph->Connect(transform->OutputPin(), sink->GetPin(0));
    sink->Pause();
    transform->Pause();  // the source stays stopped: this thread pushes

    void* p = nullptr;
    transform->InputPin()->QueryInterface(IID_IMemInputPin, &p);
    auto* input = static_cast<IMemInputPin*>(p);
    IMemAllocator* pool = nullptr;
    CreateMemoryAllocator(&pool);
    ALLOCATOR_PROPERTIES request{1, 2640, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    pool->SetProperties(&request, &actual);
    pool->Commit();
    IMediaSample* sample = nullptr;
    pool->GetBuffer(&sample, nullptr, nullptr, 0);
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    std::memset(buffer, 0x5A, static_cast<std::size_t>(bytes));
    sample->SetActualDataLength(bytes);
    REFERENCE_TIME start = 0;
    for (auto _ : state) {
        sample->SetTime(&start, nullptr);
        start += 1'200'000;
        if (input->Receive(sample) != S_OK) {
            state.SkipWithError("Receive failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    sample->Release();
    pool->Decommit();
    pool->Release();
    input->Release();
    graph->Stop();
    source->Release();
    transform->Release();
    sink->Release();
    graph->Release();
}
BENCHMARK(BM_TransformSample)->Arg(0)->Arg(500)->Arg(2640);

}  // namespace

BENCHMARK_MAIN();

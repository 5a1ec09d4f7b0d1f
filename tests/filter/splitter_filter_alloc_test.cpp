// Heap use of the splitter: none per sample, and the out-of-memory paths. This program replaces
// the global operator new and, through the linker's --wrap, every malloc-family call made by the
// code linked into it (libc's own internal allocations are not seen), so it runs on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "filter/splitter_filter.h"
#include "tests/filter/filter_test_util.h"
#include "tests/filter/splitter_harness.h"
#include "tests/support/super_frame_builder.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
std::atomic<std::size_t> gFailSize{0};  // 0: no failures

// Counts the call; true when it is to fail.
bool Intercept(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t fail = gFailSize.load(std::memory_order_relaxed);
    return fail != 0 && fail == size;
}

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** block, std::size_t alignment, std::size_t size);

void* __wrap_malloc(std::size_t size) {
    return Intercept(size) ? nullptr : __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
    return Intercept(count * size) ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
    return Intercept(size) ? nullptr : __real_realloc(block, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    return Intercept(size) ? nullptr : __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    return Intercept(size) ? ENOMEM : __real_posix_memalign(block, alignment, size);
}
}

// Through malloc, so the wrapper above counts every new as well.
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using korvo_test::CCountingSink;
using korvo_test::InputSample;
using korvo_test::ScopedTempDir;
using korvo_test::SplitterGraph;

TEST(SplitterAllocations, SteadyStreamingAllocatesNothing) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    korvo_test::SuperFrameOptions options;
    options.dacRate = 1;
    options.sbrFlag = 0;
    options.s = 4;
    const korvo_test::SuperFrame frame = korvo_test::BuildSuperFrame(options);
    ASSERT_TRUE(frame.ok());
    InputSample in;
    in.bytes = frame.bytes;
    in.start = 1000;
    in.stop = 2000;

    CCountingSink* sink = CCountingSink::Create();
    {
        SplitterGraph graph(sink, sink->InputPin());
        ASSERT_EQ(graph.Build(), S_OK);
        graph.control->SetDumpEnabled(1);
        ASSERT_EQ(graph.PauseDownstream(), S_OK);
        // The first samples may set up what lives on (the dump file's buffer).
        ASSERT_EQ(graph.SendRepeatedly(in, 10), S_OK);

        gAllocations = 0;
        gCounting = true;
        const HRESULT hr = graph.SendRepeatedly(in, 1000);
        gCounting = false;
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(gAllocations.load(), 0) << "heap allocations during 1000 samples";
        EXPECT_EQ(sink->samples, 1010);
        EXPECT_EQ(sink->bytes, 1010LL * static_cast<long long>(frame.units.size()));
        ASSERT_EQ(graph.StopDownstream(), S_OK);
    }
    sink->Release();
}

TEST(SplitterAllocations, NoMemoryForTheObject) {
    HRESULT hr = S_OK;
    gFailSize = sizeof(CSplitterFilter);
    CUnknown* object = CSplitterFilter::CreateInstance(nullptr, &hr);
    gFailSize = 0;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
}

TEST(SplitterAllocations, NoMemoryForTheFormatBlock) {
    HRESULT hr = S_OK;
    CUnknown* object = CSplitterFilter::CreateInstance(nullptr, &hr);
    ASSERT_NE(object, nullptr);
    object->NonDelegatingAddRef();
    auto* filter = static_cast<CSplitterFilter*>(object);
    struct Case {
        LONG format;
        std::size_t size;
    };
    for (const Case c : {Case{1, 22}, Case{4, 76}}) {
        filter->SetOutputFormat(c.format);
        CMediaType mt;
        gFailSize = c.size;
        EXPECT_EQ(filter->GetMediaType(0, &mt), E_OUTOFMEMORY) << c.format;
        gFailSize = 0;
        EXPECT_EQ(mt.FormatLength(), 0u) << c.format;
        EXPECT_EQ(mt.Format(), nullptr) << c.format;
        EXPECT_EQ(filter->GetMediaType(0, &mt), S_OK) << c.format;
        EXPECT_EQ(mt.FormatLength(), c.size) << c.format;
    }
    object->NonDelegatingRelease();
}

}  // namespace

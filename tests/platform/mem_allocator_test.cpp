#include "platform/mem_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>

#include "platform/media_type.h"

// Counts allocations on the calling thread while `g_counting` is set, to show that streaming
// allocates nothing.
namespace {
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

// Every plain form is replaced, so that each allocation and its release meet in malloc and free.
// The release goes through one out-of-line function: inlined into a test's `new`/`delete` pair,
// a bare free() looks to the compiler like a mismatched deallocation.
[[gnu::noinline]] static void ReleaseBlock(void* p) noexcept {
    std::free(p);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_counting) {
        ++g_allocations;
    }
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size) {
    if (void* p = operator new(size, std::nothrow)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    ReleaseBlock(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ReleaseBlock(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    ReleaseBlock(p);
}
void operator delete[](void* p) noexcept {
    ReleaseBlock(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    ReleaseBlock(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    ReleaseBlock(p);
}

namespace {

class AllocatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_objects = CBaseObject::ObjectsActive();
        ASSERT_EQ(CreateMemoryAllocator(&allocator), S_OK);
    }
    void TearDown() override {
        allocator->Release();
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_objects);
    }
    void Configure(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
        ALLOCATOR_PROPERTIES request{count, size, align, prefix};
        ALLOCATOR_PROPERTIES actual{};
        ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
        ASSERT_EQ(allocator->Commit(), S_OK);
    }
    IMediaSample* Get() {
        IMediaSample* sample = nullptr;
        EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
        return sample;
    }

    IMemAllocator* allocator = nullptr;

  private:
    LONG m_objects = 0;
};

TEST_F(AllocatorTest, SetPropertiesChecksTheRequest) {
    struct Case {
        ALLOCATOR_PROPERTIES request;
        HRESULT result;
    };
    const Case cases[] = {
        {{2, 100, 0, 0}, VFW_E_BADALIGN}, {{2, 100, 3, 0}, VFW_E_BADALIGN},
        {{-1, 100, 1, 0}, E_INVALIDARG},  {{2, -1, 1, 0}, E_INVALIDARG},
        {{2, 100, 1, -1}, E_INVALIDARG},  {{0x7FFFFFFF, 0x7FFFFFFF, 1, 0}, E_OUTOFMEMORY},
        {{2, 100, 16, 4}, S_OK},
    };
    for (const Case& c : cases) {
        ALLOCATOR_PROPERTIES request = c.request;
        ALLOCATOR_PROPERTIES actual{};
        EXPECT_EQ(allocator->SetProperties(&request, &actual), c.result)
            << c.request.cBuffers << " x " << c.request.cbBuffer << " align " << c.request.cbAlign;
    }
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    EXPECT_EQ(props.cbBuffer, 108) << "prefix + buffer rounded up to the alignment";
    EXPECT_EQ(props.cbPrefix, 4);
    EXPECT_EQ(allocator->SetProperties(nullptr, &props), E_POINTER);
}

TEST_F(AllocatorTest, CommitNeedsPropertiesAndLocksThem) {
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    IMediaSample* sample = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(sample, nullptr);
    Configure(1, 10);
    ALLOCATOR_PROPERTIES request{1, 20, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
    sample = Get();
    ASSERT_EQ(allocator->Decommit(), S_OK);
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
    sample->Release();
    EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
}

TEST_F(AllocatorTest, BuffersAreAlignedAfterTheirPrefix) {
    Configure(3, 10, 64, 8);
    std::set<BYTE*> seen;
    IMediaSample* samples[3];
    for (IMediaSample*& sample : samples) {
        sample = Get();
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        EXPECT_EQ(sample->GetSize(), 56);
        std::memset(p - 8, 0xAB, 8 + 56);  // prefix and buffer are ours to write (ASan checks)
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 3u);
    for (IMediaSample* sample : samples) {
        sample->Release();
    }
}

TEST_F(AllocatorTest, ReleasedSamplesReturnToThePoolWithoutAllocating) {
    Configure(2, 32);
    IMediaSample* first = Get();
    IMediaSample* second = Get();
    std::set<IMediaSample*> pool{first, second};
    first->Release();
    second->Release();

    g_counting = true;
    g_allocations = 0;
    for (int i = 0; i < 1000; ++i) {
        IMediaSample* sample = nullptr;
        allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        REFERENCE_TIME start = i;
        sample->SetTime(&start, nullptr);
        sample->SetActualDataLength(i % 32);
        if (pool.count(sample) == 0) {
            ADD_FAILURE() << "a sample from outside the pool";
        }
        sample->Release();
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0);

    // A sample that is already back, or one of another pool, is refused.
    EXPECT_EQ(allocator->ReleaseBuffer(first), E_INVALIDARG);
    IMemAllocator* other = nullptr;
    ASSERT_EQ(CreateMemoryAllocator(&other), S_OK);
    ALLOCATOR_PROPERTIES request{1, 8, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    other->SetProperties(&request, &actual);
    other->Commit();
    IMediaSample* foreign = nullptr;
    ASSERT_EQ(other->GetBuffer(&foreign, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(allocator->ReleaseBuffer(foreign), E_INVALIDARG);
    foreign->Release();
    other->Release();
}

TEST_F(AllocatorTest, GetBufferWaitsForAReleaseAndFailsOnceDecommitted) {
    Configure(1, 16);
    IMediaSample* held = Get();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        IMediaSample* sample = nullptr;
        EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
        got = true;
        sample->Release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got) << "GetBuffer returned while every buffer was in use";
    held->Release();
    waiter.join();
    EXPECT_TRUE(got);

    held = Get();
    HRESULT blocked = S_OK;
    IMediaSample* none = reinterpret_cast<IMediaSample*>(1);
    std::thread decommitted([&] { blocked = allocator->GetBuffer(&none, nullptr, nullptr, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(allocator->Decommit(), S_OK);
    decommitted.join();
    EXPECT_EQ(blocked, VFW_E_NOT_COMMITTED);
    EXPECT_EQ(none, nullptr);
    held->Release();  // the last sample back frees the pool
    ASSERT_EQ(allocator->Commit(), S_OK);
    held = Get();
    held->Release();
}

TEST_F(AllocatorTest, SampleOutlivesItsLastOtherReference) {
    Configure(1, 16);
    IMediaSample* sample = Get();
    allocator->Decommit();
    allocator->Release();  // the sample still holds the allocator
    allocator = nullptr;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    std::memset(p, 1, 16);
    sample->Release();  // frees the pool and the allocator
    ASSERT_EQ(CreateMemoryAllocator(&allocator), S_OK);
}

TEST_F(AllocatorTest, SampleTimesLengthsAndFlags) {
    Configure(1, 16);
    IMediaSample* sample = Get();
    EXPECT_EQ(sample->GetActualDataLength(), 16);
    EXPECT_EQ(sample->SetActualDataLength(17), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(16), S_OK);
    EXPECT_EQ(sample->SetActualDataLength(0), S_OK);
    EXPECT_EQ(sample->GetActualDataLength(), 0);

    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    REFERENCE_TIME t0 = 1'200'000;
    REFERENCE_TIME t1 = 2'400'000;
    sample->SetTime(&t0, nullptr);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, t0);
    EXPECT_EQ(stop, t0 + 1);
    sample->SetTime(&t0, &t1);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, t1);
    sample->SetTime(nullptr, &t1);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

    struct Flag {
        HRESULT (STDMETHODCALLTYPE IMediaSample::*set)(BOOL);
        HRESULT (STDMETHODCALLTYPE IMediaSample::*is)();
    };
    const Flag flags[] = {{&IMediaSample::SetSyncPoint, &IMediaSample::IsSyncPoint},
                          {&IMediaSample::SetDiscontinuity, &IMediaSample::IsDiscontinuity},
                          {&IMediaSample::SetPreroll, &IMediaSample::IsPreroll}};
    for (const Flag& flag : flags) {
        EXPECT_EQ((sample->*flag.is)(), S_FALSE);
        (sample->*flag.set)(TRUE);
        EXPECT_EQ((sample->*flag.is)(), S_OK);
    }
    sample->Release();
    sample = Get();  // the same buffer, handed out afresh
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(sample->GetActualDataLength(), 16);
    sample->Release();
}

TEST_F(AllocatorTest, Sample2PropertiesRoundTripAndTypeChanges) {
    Configure(1, 16);
    IMediaSample* sample = Get();
    void* p = nullptr;
    ASSERT_EQ(sample->QueryInterface(IID_IMediaSample2, &p), S_OK);
    auto* sample2 = static_cast<IMediaSample2*>(p);

    CMediaType type;
    type.SetType(&MEDIATYPE_Audio);
    const BYTE format[3] = {1, 2, 3};
    type.SetFormat(format, 3);
    AM_SAMPLE2_PROPERTIES in{};
    in.cbData = sizeof(in);
    in.dwTypeSpecificFlags = 0x55;
    in.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL | AM_SAMPLE_TIMEVALID |
                       AM_SAMPLE_STOPVALID | AM_SAMPLE_TYPECHANGED;
    in.lActual = 5;
    in.tStart = 10;
    in.tStop = 20;
    in.pMediaType = &type;
    ASSERT_EQ(sample2->SetProperties(sizeof(in), reinterpret_cast<BYTE*>(&in)), S_OK);

    AM_SAMPLE2_PROPERTIES out{};
    ASSERT_EQ(sample2->GetProperties(sizeof(out), reinterpret_cast<BYTE*>(&out)), S_OK);
    EXPECT_EQ(out.dwTypeSpecificFlags, 0x55u);
    EXPECT_EQ(out.dwSampleFlags, in.dwSampleFlags);
    EXPECT_EQ(out.lActual, 5);
    EXPECT_EQ(out.tStop, 20);
    ASSERT_NE(out.pMediaType, nullptr);
    EXPECT_NE(out.pMediaType, static_cast<AM_MEDIA_TYPE*>(&type)) << "the sample keeps a copy";
    EXPECT_EQ(CMediaType(*out.pMediaType), type);
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    EXPECT_EQ(out.pbBuffer, buffer);
    EXPECT_EQ(out.cbBuffer, 16);
    // Its own type handed back in must survive (no use after free).
    ASSERT_EQ(sample2->SetProperties(sizeof(out), reinterpret_cast<BYTE*>(&out)), S_OK);
    AM_MEDIA_TYPE* copy = nullptr;
    ASSERT_EQ(sample->GetMediaType(&copy), S_OK);
    EXPECT_EQ(CMediaType(*copy), type);
    DeleteMediaType(copy);

    in.lActual = 17;
    EXPECT_EQ(sample2->SetProperties(sizeof(in), reinterpret_cast<BYTE*>(&in)),
              VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->GetActualDataLength(), 5) << "nothing changed";
    EXPECT_EQ(sample2->GetProperties(sizeof(out) + 1, reinterpret_cast<BYTE*>(&out)), E_INVALIDARG);
    // A prefix through the stop time (what a transform sends) leaves the type alone.
    in.lActual = 1;
    in.dwSampleFlags = AM_SAMPLE_TIMEVALID;
    ASSERT_EQ(sample2->SetProperties(offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId),
                                     reinterpret_cast<BYTE*>(&in)),
              S_OK);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    ASSERT_EQ(sample->GetMediaType(&copy), S_OK);
    DeleteMediaType(copy);
    ASSERT_EQ(sample->SetMediaType(nullptr), S_OK);
    EXPECT_EQ(sample->GetMediaType(&copy), S_FALSE);
    EXPECT_EQ(copy, nullptr);
    sample2->Release();
    sample->Release();
}

}  // namespace

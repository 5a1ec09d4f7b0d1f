#pragma once
// Small helpers shared by the DirectShow tests: a stream type, a pool of samples to push by hand,
// and a sample that speaks only IMediaSample (or IMediaSample2 with a chosen GetProperties result).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/media_type.h"
#include "platform/mem_allocator.h"

namespace korvo::test {

// {3C7E7A10-5B7B-4C51-8D0E-2A4B6F1C9D01}, {3C7E7A10-5B7B-4C51-8D0E-2A4B6F1C9D02}
inline constexpr GUID kSubtypeA = {
    0x3C7E7A10, 0x5B7B, 0x4C51, {0x8D, 0x0E, 0x2A, 0x4B, 0x6F, 0x1C, 0x9D, 0x01}};
inline constexpr GUID kSubtypeB = {
    0x3C7E7A10, 0x5B7B, 0x4C51, {0x8D, 0x0E, 0x2A, 0x4B, 0x6F, 0x1C, 0x9D, 0x02}};

inline CMediaType StreamType(const GUID& subtype = kSubtypeA) {
    CMediaType type;
    type.SetType(&MEDIATYPE_Stream);
    type.SetSubtype(&subtype);
    type.SetFormatType(&FORMAT_None);
    return type;
}

// A committed CMemAllocator from which tests take samples to hand to pins directly.
class SamplePool {
  public:
    explicit SamplePool(LONG count = 4, LONG size = 256) {
        EXPECT_EQ(CreateMemoryAllocator(&m_allocator), S_OK);
        ALLOCATOR_PROPERTIES request{count, size, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        EXPECT_EQ(m_allocator->SetProperties(&request, &actual), S_OK);
        EXPECT_EQ(m_allocator->Commit(), S_OK);
    }
    ~SamplePool() {
        m_allocator->Decommit();
        m_allocator->Release();
    }
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;

    // A sample with `bytes`, the given times and flags; the caller releases it.
    IMediaSample* Make(const std::vector<std::uint8_t>& bytes,
                       std::optional<REFERENCE_TIME> start = std::nullopt,
                       std::optional<REFERENCE_TIME> stop = std::nullopt, bool sync = true,
                       const CMediaType* type = nullptr) {
        IMediaSample* sample = nullptr;
        EXPECT_EQ(m_allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        if (!bytes.empty()) {
            std::memcpy(buffer, bytes.data(), bytes.size());
        }
        sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
        REFERENCE_TIME s = start.value_or(0);
        REFERENCE_TIME e = stop.value_or(0);
        sample->SetTime(start ? &s : nullptr, stop ? &e : nullptr);
        sample->SetSyncPoint(sync ? TRUE : FALSE);
        if (type != nullptr) {
            CMediaType copy(*type);
            sample->SetMediaType(&copy);
        }
        return sample;
    }
    IMemAllocator* Allocator() { return m_allocator; }

  private:
    IMemAllocator* m_allocator = nullptr;
};

// A stack sample with fixed contents. Without `second` it answers IMediaSample only; with it,
// IMediaSample2 whose GetProperties returns `propertiesResult`.
class FakeSample : public IMediaSample2 {
  public:
    explicit FakeSample(bool second, HRESULT propertiesResult = S_OK)
        : m_second(second), m_propertiesResult(propertiesResult) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMediaSample ||
            (m_second && riid == IID_IMediaSample2)) {
            *ppv = static_cast<IMediaSample2*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override {
        *buffer = bytes;
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return sizeof(bytes); }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
        if (!start) {
            return VFW_E_SAMPLE_TIME_NOT_SET;
        }
        *s = *start;
        *e = stop.value_or(*start + 1);
        return stop ? S_OK : VFW_S_NO_STOP_TIME;
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return sync ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return E_NOTIMPL; }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return length; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** mt) override {
        *mt = type ? CreateMediaType(&*type) : nullptr;
        return type ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* s, LONGLONG* e) override {
        if (!mediaTimes) {
            return VFW_E_MEDIA_TIME_NOT_SET;
        }
        *s = 7;
        *e = 9;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperties(DWORD, BYTE*) override { return m_propertiesResult; }
    HRESULT STDMETHODCALLTYPE SetProperties(DWORD, const BYTE*) override { return E_NOTIMPL; }

    BYTE bytes[16] = {1, 2, 3, 4};
    LONG length = 4;
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;
    bool sync = true;
    bool discontinuity = false;
    bool mediaTimes = false;
    std::optional<CMediaType> type;

  private:
    const bool m_second;
    const HRESULT m_propertiesResult;
};

}  // namespace korvo::test

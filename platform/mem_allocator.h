#pragma once
// CMemAllocator: a fixed pool of equal buffers in one block of memory, handed out as CMediaSample
// objects. Everything is allocated on Commit; GetBuffer and a sample's release only move samples
// between the free list and their holders, so streaming allocates nothing.
//
// Pool layout, one stride per buffer (stride = cbPrefix + cbBuffer rounded up to cbAlign):
//
//   | prefix | buffer ........ | pad | prefix | buffer ........ | pad | ...
//            ^ GetPointer, aligned to cbAlign
//
// A sample that is out holds a reference on its allocator, so the pool outlives its samples.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dshow_interfaces.h"
#include "platform/unknown.h"

// One buffer of a CMemAllocator pool. Its reference count starts at 1 when GetBuffer hands it out;
// the release of the last reference returns it to its allocator (it is not deleted then). A sample
// is used by one thread at a time; only its reference count is thread-safe.
class CMediaSample : public CBaseObject, public IMediaSample2 {
  public:
    CMediaSample(LPCWSTR name, IMemAllocator* allocator, BYTE* buffer, LONG size);
    ~CMediaSample() override;

    // IUnknown, IMediaSample and IMediaSample2.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override;
    LONG STDMETHODCALLTYPE GetSize() override { return m_cbBuffer; }
    // S_OK with both times; VFW_S_NO_STOP_TIME with stop = start + 1 when only the start is set;
    // VFW_E_SAMPLE_TIME_NOT_SET when neither is. E_POINTER for a null argument.
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    // Null start clears both times; a start without a stop sets the start only.
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL syncPoint) override;
    HRESULT STDMETHODCALLTYPE IsPreroll() override;
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) override;
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return m_lActual; }
    // VFW_E_BUFFER_OVERFLOW, with the length unchanged, below 0 or beyond GetSize.
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
    // A task-allocated copy for the caller (DeleteMediaType), or S_FALSE with null.
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** mt) override;
    // Null clears the type change; E_OUTOFMEMORY leaves the sample without one.
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) override;
    // VFW_E_MEDIA_TIME_NOT_SET when none is set; null start clears.
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) override;

    // `size` may be any prefix of AM_SAMPLE2_PROPERTIES up to its whole length (else
    // E_INVALIDARG); cbData of the copy says how much was written. pMediaType points at the
    // sample's own type (null without a type change).
    HRESULT STDMETHODCALLTYPE GetProperties(DWORD size, BYTE* properties) override;
    // Takes the fields that lie within `size` (at least cbData; at most the whole record; else
    // E_INVALIDARG): type-specific and sample flags, actual length (VFW_E_BUFFER_OVERFLOW, with
    // nothing changed, beyond GetSize), times, stream id, media type. pbBuffer and cbBuffer are
    // ignored. AM_SAMPLE_TYPECHANGED stands only while the sample holds a type.
    HRESULT STDMETHODCALLTYPE SetProperties(DWORD size, const BYTE* properties) override;

    // For the allocator: clears flags, times, type and stream id; the actual length becomes the
    // size. Called while the sample has no holder.
    void ResetForReuse();
    void SetFirstReference() { m_cRef.store(1, std::memory_order_relaxed); }

  private:
    friend class CMemAllocator;

    IMemAllocator* const m_pAllocator;  // not counted: it owns this sample
    // Whether the sample sits in its allocator's free list; kept by the allocator, under its lock.
    bool m_bInPool = true;
    BYTE* const m_pBuffer;
    const LONG m_cbBuffer;
    std::atomic<LONG> m_cRef{0};
    DWORD m_dwFlags = 0;  // AM_SAMPLE_*
    DWORD m_dwTypeSpecificFlags = 0;
    DWORD m_dwStreamId = AM_STREAM_MEDIA;
    LONG m_lActual;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0;
    bool m_bMediaTimeValid = false;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;
};

class CMemAllocator : public CUnknown, public IMemAllocator {
  public:
    explicit CMemAllocator(LPCWSTR name, LPUNKNOWN outer = nullptr, HRESULT* result = nullptr);
    ~CMemAllocator() override;

    DECLARE_IUNKNOWN
    // IMemAllocator and IUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Records the request and reports what Commit will provide in `actual` (cbBuffer rounded up
    // so that prefix + buffer fills whole alignment steps). E_POINTER for null arguments;
    // VFW_E_ALREADY_COMMITTED while committed; VFW_E_BUFFERS_OUTSTANDING while samples of a
    // decommitted pool are still out; VFW_E_BADALIGN unless cbAlign is a power of two;
    // E_INVALIDARG for a negative count, size or prefix; E_OUTOFMEMORY beyond 1 GiB in all.
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request,
                                            ALLOCATOR_PROPERTIES* actual) override;
    // The properties in force (all 0 before SetProperties).
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) override;
    // Allocates the pool (or takes back one whose decommit still waits for samples).
    // VFW_E_SIZENOTSET without a count and a size; E_OUTOFMEMORY when the pool cannot be had.
    HRESULT STDMETHODCALLTYPE Commit() override;
    // Fails every waiting and later GetBuffer with VFW_E_NOT_COMMITTED. The pool is freed once
    // every sample has come back.
    HRESULT STDMETHODCALLTYPE Decommit() override;
    // Waits while every buffer is out. The times and flags are hints that this allocator does not
    // use: the sample comes without times or flags, its actual length at its size.
    // VFW_E_NOT_COMMITTED (with null) when not committed, or decommitted while waiting.
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                        REFERENCE_TIME* stop, DWORD flags) override;
    // Takes back a sample of this pool (E_INVALIDARG for any other).
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

    // GetBuffer calls waiting for a free buffer, for tests that must know one is.
    LONG WaitingCount();

  private:
    void FreePool();  // under m_lock, with every sample back

    std::mutex m_lock;
    std::condition_variable m_freeSignal;
    ALLOCATOR_PROPERTIES m_props{};
    LONG m_stride = 0;
    bool m_bCommitted = false;
    BYTE* m_pMemory = nullptr;
    std::vector<CMediaSample*> m_samples;
    std::vector<CMediaSample*> m_free;
    LONG m_waiting = 0;  // under m_lock
};

// A new CMemAllocator with one reference, through `allocator`.
HRESULT CreateMemoryAllocator(IMemAllocator** allocator);

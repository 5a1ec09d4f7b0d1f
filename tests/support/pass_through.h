#pragma once
// CPassThroughTransform: a CTransformFilter for tests that copies each input sample's bytes (and
// type change) into an output sample (through the base's InitializeOutputSample, Transform and
// Deliver). It offers the input type as its one output type, asks for a configurable number and
// size of buffers, and records what the base asked of it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/transform_filter.h"

namespace korvo::test {

class CPassThroughTransform : public CTransformFilter {
  public:
    // A new filter with one reference.
    static CPassThroughTransform* Create(LONG buffers = 4, LONG bufferSize = 4096,
                                         LPUNKNOWN outer = nullptr);

    IPin* InputPin() { return GetPin(0); }
    IPin* OutputPin() { return GetPin(1); }
    IMemAllocator* OutputAllocator() { return GetPin(1) ? m_pOutput->Allocator() : nullptr; }
    // The output pin's Deliver and DeliverEndOfStream, called directly.
    HRESULT DeliverOutput(IMediaSample* sample) {
        return GetPin(1) ? m_pOutput->Deliver(sample) : E_FAIL;
    }
    HRESULT DeliverOutputEndOfStream() {
        return GetPin(1) ? m_pOutput->DeliverEndOfStream() : E_FAIL;
    }
    // SetMediaType answers this (the pins must report success anyway).
    void FailSetMediaType(HRESULT failure) { m_setTypeFailure = failure; }

    // Input types whose subtype is this one are refused with VFW_E_TYPE_NOT_ACCEPTED.
    void RefuseSubtype(const GUID& subtype);
    // StartStreaming and StopStreaming fail with this code (S_OK: succeed).
    void FailStreaming(HRESULT start, HRESULT stop);
    // Transform waits (inside Receive, under m_csReceive) until Unblock.
    void BlockTransform();
    void Unblock();
    bool WaitUntilBlocked(int timeoutMs);
    // True once another thread waits for the receive lock (a Stop, an end of stream behind a
    // Receive in progress); false after `timeoutMs` without one.
    bool WaitUntilReceiveLockWaited(int timeoutMs);
    // The requests DecideBufferSize received, in order.
    std::vector<ALLOCATOR_PROPERTIES> BufferRequests();
    int StartCount() const { return m_starts; }
    int StopCount() const { return m_stops; }
    // Whether every call so far held the locks the base promises: m_csFilter around GetMediaType
    // and DecideBufferSize, m_csFilter and m_csReceive around StartStreaming and StopStreaming.
    bool LocksHeld() const { return m_locksHeld; }

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;
    HRESULT SetMediaType(PIN_DIRECTION, const CMediaType*) override { return m_setTypeFailure; }

  private:
    CPassThroughTransform(LONG buffers, LONG bufferSize, LPUNKNOWN outer);

    const LONG m_buffers;
    const LONG m_bufferSize;
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_block = false;
    bool m_blocked = false;
    std::optional<GUID> m_refusedSubtype;
    HRESULT m_startFailure = S_OK;
    HRESULT m_stopFailure = S_OK;
    std::vector<ALLOCATOR_PROPERTIES> m_requests;
    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
    std::atomic<bool> m_locksHeld{true};
    HRESULT m_setTypeFailure = S_OK;
};

}  // namespace korvo::test

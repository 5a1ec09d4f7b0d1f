#pragma once
// A push source: CSource is the filter, each CSourceStream one of its output pins with its own
// streaming thread. The thread starts when the filter leaves the stopped state (the pin's
// activation, after its allocator is committed) and is joined when it stops (after the allocator
// is decommitted, which frees a thread waiting for a buffer). Per buffer the thread calls
// FillBuffer and delivers the sample; S_FALSE from FillBuffer ends the stream with end of stream
// downstream after the last sample. A downstream refusal or failure ends the pushing without end
// of stream. Every start runs OnThreadCreate first, where a stream goes back to its start.
//
// The loop is the base's; a source adapts it through hooks:
//   OnStopRequested   a stop was asked for (on the stopping thread, before the allocator is
//                     decommitted): cut a wait for input short so that FillBuffer returns
//   OnDeliveryRefused downstream refused a sample; the loop ends with that result
//   OnEndOfStream     FillBuffer ended (S_FALSE) or aborted the stream; end of stream is sent
// A FillBuffer that returns anything but S_OK once a stop was asked for ends the loop quietly:
// no end of stream, no EC_ERRORABORT, no OnEndOfStream (the stop cut it short).

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base_pins.h"

class CSourceStream;

class CSource : public CBaseFilter {
  public:
    CSource(LPCWSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* result = nullptr);
    // Deletes the streams.
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Called by the CSourceStream constructor; the filter owns the stream afterwards.
    HRESULT AddPin(CSourceStream* stream);

    CCritSec* pStateLock() { return &m_cStateLock; }

  protected:
    CCritSec m_cStateLock;  // the filter lock
    std::vector<CSourceStream*> m_paStreams;
};

class CSourceStream : public CBaseOutputPin {
  public:
    CSourceStream(LPCWSTR objectName, HRESULT* result, CSource* filter, LPCWSTR pinName);
    // The thread is joined by then (a stop runs before the last release).
    ~CSourceStream() override;

    // Fills one buffer (its bytes, actual length, times, flags) on the streaming thread: S_OK to
    // deliver it, S_FALSE at the end of the stream (the buffer is not delivered), a failure to
    // abort (EC_ERRORABORT with it, then end of stream). It must not take the filter lock: a stop
    // holds that lock while it waits for this thread.
    virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
    // Accepts exactly the types that GetMediaType proposes.
    HRESULT CheckMediaType(const CMediaType* mt) override;

    // On the streaming thread: before the first buffer (a failure aborts with EC_ERRORABORT),
    // after the creation, and after the last.
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    // The loop of buffers until a stop, the end of the stream or a failure.
    virtual HRESULT DoBufferProcessingLoop();

    // The loop's hooks (see above). The defaults do nothing.
    virtual void OnStopRequested() {}
    virtual void OnDeliveryRefused(HRESULT /*hr*/) {}
    virtual void OnEndOfStream(HRESULT /*hr*/) {}

    // Commits the allocator, then starts the thread (E_OUTOFMEMORY when it cannot be started).
    HRESULT Active() override;
    // Asks the thread to stop (OnStopRequested), decommits the allocator and joins the thread.
    HRESULT Inactive() override;

    bool ThreadExists() const { return m_thread.joinable(); }

  protected:
    // True once a stop was asked for; the loop checks it before every buffer.
    bool StopRequested() const { return m_bStop.load(std::memory_order_acquire); }

    CSource* const m_pSourceFilter;

  private:
    void ThreadProc();

    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

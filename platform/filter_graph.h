#pragma once
// CFilterGraph: a small filter graph for hosts and tests. It holds its filters (with a reference
// each) and joins them to itself, connects pins with full negotiation (the output pin's Connect:
// its types, then the input pin's, each offered to ReceiveConnection, then the allocator
// decision), changes the state of every filter downstream first, and collects the filters' events.
//
// Threads: building and state changes on the host's thread (one at a time); Notify from any
// thread (streaming threads raise EC_COMPLETE and EC_ERRORABORT).
//
// Connected pins hold references on each other's filters, so a graph disconnects every pin and
// stops every filter when it is destroyed; that is what frees the filters of a built graph.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dshow_interfaces.h"
#include "platform/unknown.h"

class CFilterGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
  public:
    struct Event {
        LONG code;
        LONG_PTR param1;
        LONG_PTR param2;
    };
    // Events kept for GetEvent; older ones are dropped beyond this.
    static constexpr std::size_t kMaxQueuedEvents = 256;

    explicit CFilterGraph(LPCWSTR name = L"filter graph", LPUNKNOWN outer = nullptr);
    ~CFilterGraph() override;

    // A new graph with one reference; null when memory runs out.
    static CFilterGraph* Create();

    DECLARE_IUNKNOWN
    // IFilterGraph, IMediaEventSink, IUnknown.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph. AddFilter: E_POINTER; E_INVALIDARG for a filter already in the graph;
    // VFW_E_NOT_STOPPED unless the graph is stopped; JoinFilterGraph's failure (the filter is then
    // not kept).
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override;
    // Disconnects the filter's pins (both ends), leaves the graph and drops the reference.
    // VFW_E_NOT_FOUND for a filter not in the graph; VFW_E_NOT_STOPPED unless stopped.
    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override;
    // `output` must be an output pin (VFW_E_INVALID_DIRECTION); then its Connect with `mt` (null:
    // negotiate). VFW_E_NOT_STOPPED unless stopped.
    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* output, IPin* input,
                                            const AM_MEDIA_TYPE* mt) override;
    // This pin only, as IFilterGraph has it; see DisconnectBoth.
    HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override;

    // IMediaEventSink: queues the event and wakes the waiters.
    HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

    // ---- Host API ----
    // ConnectDirect with negotiation.
    HRESULT Connect(IPin* output, IPin* input) { return ConnectDirect(output, input, nullptr); }
    // Disconnects `pin` and the pin it is connected to. S_FALSE when it was not connected.
    HRESULT DisconnectBoth(IPin* pin);
    // State changes, every filter downstream first. Leaving the stopped state clears the
    // completion record. Run pauses every filter first when stopped. Pause and Run stop at the
    // first failure and return it; Stop stops every filter and returns the first failure.
    HRESULT Pause();
    HRESULT Run();
    HRESULT Stop();
    FILTER_STATE State() const { return m_state; }

    // Waits up to `timeoutMs` (INFINITE_TIMEOUT: no limit) until every renderer of the graph
    // (a filter without output pins) has sent EC_COMPLETE since the graph left the stopped state,
    // or an EC_ERRORABORT or EC_USERABORT has arrived. S_OK with that code in `code`; E_ABORT with
    // 0 on time-out. A graph without a renderer completes with its first EC_COMPLETE.
    static constexpr DWORD INFINITE_TIMEOUT = 0xFFFFFFFF;
    HRESULT WaitForCompletion(DWORD timeoutMs, LONG* code);
    // The oldest queued event, waiting up to `timeoutMs` for one; E_ABORT when none came.
    HRESULT GetEvent(Event* event, DWORD timeoutMs);
    // The filters, downstream first (each with no reference added).
    std::vector<IBaseFilter*> FiltersDownstreamFirst();

  private:
    struct Entry {
        IBaseFilter* filter;
        std::wstring name;
    };
    std::vector<Entry>::iterator Find(IBaseFilter* filter);
    // DisconnectBoth on every pin of `filter`.
    void DisconnectPins(IBaseFilter* filter);
    void ClearCompletion();
    std::vector<IBaseFilter*> Renderers();

    std::vector<Entry> m_filters;  // host thread only
    FILTER_STATE m_state = State_Stopped;

    std::mutex m_eventLock;
    std::condition_variable m_eventSignal;
    std::deque<Event> m_events;
    std::set<LONG_PTR> m_completed;  // param2 of each EC_COMPLETE
    LONG m_abortCode = 0;
    bool m_anyComplete = false;
};

/*
 * Runs a set of joined filters as one. State changes read the filters' order afresh from their pin
 * connections, so that consumers of data are ready before its source. Filters report back through
 * Notify, which feeds two separate records: a queue that GetEvent drains and a completion record
 * that WaitForCompletion tests, so draining one does not disturb the other. Both sit under
 * m_eventLock with one condition variable; the filter list and the state have no lock. A host adds
 * and connects filters while stopped, then calls Run and waits.
 */
#include "platform/filter_graph.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <new>

namespace {

// The filters that `filter`'s output pins are connected to, each with a reference.
std::vector<IBaseFilter*> DownstreamOf(IBaseFilter* filter) {
    std::vector<IBaseFilter*> result;
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) {
        return result;
    }
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        IPin* peer = nullptr;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT &&
            pin->ConnectedTo(&peer) == S_OK && peer != nullptr) {
            PIN_INFO info{};
            if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter != nullptr) {
                // The reference that QueryPinInfo added passes to the result, for the caller to
                // release. Two output pins that lead to one filter list it twice, with a reference
                // each.
                result.push_back(info.pFilter);
            }
            peer->Release();
        }
        pin->Release();
    }
    pins->Release();
    return result;
}

bool HasOutputPin(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) {
        return false;
    }
    bool found = false;
    IPin* pin = nullptr;
    ULONG fetched = 0;
    // `found` is tested first: once it is set, a further Next would fetch a pin that nobody
    // releases.
    while (!found && pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        found = SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT;
        pin->Release();
    }
    pins->Release();
    return found;
}

}  // namespace

CFilterGraph::CFilterGraph(LPCWSTR name, LPUNKNOWN outer) : CUnknown(name, outer) {}

CFilterGraph::~CFilterGraph() {
    // Comes first because the stop order is read from the connections, which the next loop
    // removes.
    Stop();
    // Break the references that connected pins hold on each other's filters.
    for (Entry& entry : m_filters) {
        DisconnectPins(entry.filter);
    }
    for (Entry& entry : m_filters) {
        // The filter's pointer to the graph is uncounted, so it must be cleared here; a filter
        // that someone else still holds would otherwise point to a destroyed graph.
        entry.filter->JoinFilterGraph(nullptr, nullptr);
        entry.filter->Release();
    }
}

CFilterGraph* CFilterGraph::Create() {
    auto* graph = new (std::nothrow) CFilterGraph();
    if (graph != nullptr) {
        graph->AddRef();
    }
    return graph;
}

HRESULT CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IFilterGraph) {
        return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    }
    if (riid == IID_IMediaEventSink) {
        return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

std::vector<CFilterGraph::Entry>::iterator CFilterGraph::Find(IBaseFilter* filter) {
    return std::find_if(m_filters.begin(), m_filters.end(),
                        [filter](const Entry& entry) { return entry.filter == filter; });
}

HRESULT CFilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    if (filter == nullptr) {
        return E_POINTER;
    }
    if (m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    if (Find(filter) != m_filters.end()) {
        return E_INVALIDARG;
    }
    // Joined before it is counted or listed, so a refusal leaves nothing to undo.
    const HRESULT hr = filter->JoinFilterGraph(this, name);
    if (FAILED(hr)) {
        return hr;
    }
    filter->AddRef();
    m_filters.push_back(Entry{filter, name != nullptr ? name : L""});
    return S_OK;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* filter) {
    const auto it = Find(filter);
    if (it == m_filters.end()) {
        return VFW_E_NOT_FOUND;
    }
    if (m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    DisconnectPins(filter);
    m_filters.erase(it);
    filter->JoinFilterGraph(nullptr, nullptr);
    filter->Release();
    return S_OK;
}

HRESULT CFilterGraph::ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* mt) {
    if (output == nullptr || input == nullptr) {
        return E_POINTER;
    }
    if (m_state != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    PIN_DIRECTION dir = PINDIR_INPUT;
    HRESULT hr = output->QueryDirection(&dir);
    if (FAILED(hr)) {
        return hr;
    }
    if (dir != PINDIR_OUTPUT) {
        return VFW_E_INVALID_DIRECTION;
    }
    return output->Connect(input, mt);
}

HRESULT CFilterGraph::Disconnect(IPin* pin) {
    if (pin == nullptr) {
        return E_POINTER;
    }
    return pin->Disconnect();
}

HRESULT CFilterGraph::DisconnectBoth(IPin* pin) {
    if (pin == nullptr) {
        return E_POINTER;
    }
    IPin* peer = nullptr;
    // ConnectedTo adds a reference to `peer`, which keeps it alive after `pin` has let go of it.
    if (pin->ConnectedTo(&peer) != S_OK || peer == nullptr) {
        return S_FALSE;
    }
    HRESULT hr = pin->Disconnect();
    if (SUCCEEDED(hr)) {
        hr = peer->Disconnect();
    }
    peer->Release();
    // Any success becomes S_OK, so S_FALSE from here means just that the pin was not connected.
    return FAILED(hr) ? hr : S_OK;
}

void CFilterGraph::DisconnectPins(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) {
        return;
    }
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        DisconnectBoth(pin);
        pin->Release();
    }
    pins->Release();
}

// With a source feeding a decoder that feeds a renderer, the ranks are 2, 1 and 0 and the order is
// renderer, decoder, source. If the source also feeds the renderer directly, its rank is still 2,
// the larger of 0 + 1 and 1 + 1.
std::vector<IBaseFilter*> CFilterGraph::FiltersDownstreamFirst() {
    // Rank = length of the longest path to a filter with nothing downstream; sort ascending.
    std::map<IBaseFilter*, int> rank;
    std::set<IBaseFilter*> visiting;
    std::function<int(IBaseFilter*)> rankOf = [&](IBaseFilter* filter) -> int {
        const auto known = rank.find(filter);
        if (known != rank.end()) {
            return known->second;
        }
        // `visiting` holds the filters on the current recursion path. If A and B feed each other
        // and the walk starts at A, the second visit to A gives 0, B gets 1 and A gets 2, so the
        // walk ends.
        if (!visiting.insert(filter).second) {
            return 0;  // a cycle: no order to keep
        }
        int best = 0;
        for (IBaseFilter* next : DownstreamOf(filter)) {
            if (Find(next) != m_filters.end()) {
                best = std::max(best, rankOf(next) + 1);
            }
            next->Release();
        }
        visiting.erase(filter);
        rank[filter] = best;
        return best;
    };
    std::vector<IBaseFilter*> order;
    for (const Entry& entry : m_filters) {
        rankOf(entry.filter);
        order.push_back(entry.filter);
    }
    // Stable, so filters of equal rank keep the order in which they were added.
    std::stable_sort(order.begin(), order.end(),
                     [&](IBaseFilter* a, IBaseFilter* b) { return rank[a] < rank[b]; });
    return order;
}

// Leaves m_events alone: GetEvent can still return events from an earlier run.
void CFilterGraph::ClearCompletion() {
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_completed.clear();
    m_abortCode = 0;
    m_anyComplete = false;
}

HRESULT CFilterGraph::Pause() {
    if (m_state == State_Stopped) {
        ClearCompletion();
    }
    for (IBaseFilter* filter : FiltersDownstreamFirst()) {
        const HRESULT hr = filter->Pause();
        // m_state keeps its old value though earlier filters have already paused. Stop does not
        // look at m_state, so it still reaches them.
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_state = State_Paused;
    return S_OK;
}

HRESULT CFilterGraph::Run() {
    if (m_state == State_Stopped) {
        // Pause also sets m_state to paused, so a failure in the loop below leaves the graph
        // paused, not stopped.
        const HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    for (IBaseFilter* filter : FiltersDownstreamFirst()) {
        const HRESULT hr = filter->Run(0);
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_state = State_Running;
    return S_OK;
}

HRESULT CFilterGraph::Stop() {
    HRESULT result = S_OK;
    for (IBaseFilter* filter : FiltersDownstreamFirst()) {
        const HRESULT hr = filter->Stop();
        // Keeps the first failure and goes on, so that one failing filter does not keep the rest
        // from being stopped.
        if (FAILED(hr) && SUCCEEDED(result)) {
            result = hr;
        }
    }
    m_state = State_Stopped;
    return result;
}

HRESULT CFilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        // At 256 queued events the oldest gives way. A dropped EC_COMPLETE still counts, because
        // m_completed holds it separately.
        if (m_events.size() >= kMaxQueuedEvents) {
            m_events.pop_front();
        }
        m_events.push_back(Event{code, param1, param2});
        if (code == EC_COMPLETE) {
            m_completed.insert(param2);
            m_anyComplete = true;
        } else if ((code == EC_ERRORABORT || code == EC_USERABORT) && m_abortCode == 0) {
            // The first abort stays: EC_ERRORABORT followed by EC_USERABORT leaves EC_ERRORABORT.
            m_abortCode = code;
        }
    }
    // WaitForCompletion and GetEvent share the signal, so waking a single thread could pick one
    // whose condition is still false.
    m_eventSignal.notify_all();
    return S_OK;
}

std::vector<IBaseFilter*> CFilterGraph::Renderers() {
    std::vector<IBaseFilter*> renderers;
    for (const Entry& entry : m_filters) {
        if (!HasOutputPin(entry.filter)) {
            renderers.push_back(entry.filter);
        }
    }
    return renderers;
}

HRESULT CFilterGraph::WaitForCompletion(DWORD timeoutMs, LONG* code) {
    if (code == nullptr) {
        return E_POINTER;
    }
    *code = 0;
    // Done before the lock is taken: this calls into the filters, and one that raised an event
    // from there would block in Notify on the same mutex.
    const std::vector<IBaseFilter*> renderers = Renderers();
    std::unique_lock<std::mutex> lock(m_eventLock);
    const auto done = [&] {
        if (m_abortCode != 0) {
            return true;
        }
        // std::all_of is true for an empty range, so without this case a graph with no renderer
        // would be done at once.
        if (renderers.empty()) {
            return m_anyComplete;
        }
        return std::all_of(renderers.begin(), renderers.end(), [&](IBaseFilter* r) {
            return m_completed.count(reinterpret_cast<LONG_PTR>(r)) != 0;
        });
    };
    if (timeoutMs == INFINITE_TIMEOUT) {
        m_eventSignal.wait(lock, done);
    } else if (!m_eventSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
        // The predicate is tested before any wait, so a time-out of 0 simply polls.
        return E_ABORT;
    }
    *code = m_abortCode != 0 ? m_abortCode : EC_COMPLETE;
    return S_OK;
}

HRESULT CFilterGraph::GetEvent(Event* event, DWORD timeoutMs) {
    if (event == nullptr) {
        return E_POINTER;
    }
    std::unique_lock<std::mutex> lock(m_eventLock);
    // Tested again after each wake-up, since another GetEvent may have taken the event or the
    // wake-up may be spurious.
    const auto ready = [this] { return !m_events.empty(); };
    if (timeoutMs == INFINITE_TIMEOUT) {
        m_eventSignal.wait(lock, ready);
    } else if (!m_eventSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return E_ABORT;
    }
    *event = m_events.front();
    m_events.pop_front();
    return S_OK;
}

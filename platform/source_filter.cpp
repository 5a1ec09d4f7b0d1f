#include "platform/source_filter.h"

#include <new>
#include <system_error>

// ---- CSource --------------------------------------------------------------------------------

CSource::CSource(LPCWSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT* result)
    : CBaseFilter(name, outer, &m_cStateLock, clsid, result) {}

CSource::~CSource() {
    for (CSourceStream* stream : m_paStreams) {
        delete stream;
    }
}

int CSource::GetPinCount() {
    CAutoLock lock(&m_cStateLock);
    return static_cast<int>(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n) {
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= static_cast<int>(m_paStreams.size())) {
        return nullptr;
    }
    return m_paStreams[static_cast<std::size_t>(n)];
}

HRESULT CSource::AddPin(CSourceStream* stream) {
    CAutoLock lock(&m_cStateLock);
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    m_paStreams.push_back(stream);
    return S_OK;
}

// ---- CSourceStream --------------------------------------------------------------------------

CSourceStream::CSourceStream(LPCWSTR objectName, HRESULT* result, CSource* filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), result, pinName),
      m_pSourceFilter(filter) {
    const HRESULT hr = filter->AddPin(this);
    if (FAILED(hr) && result != nullptr) {
        *result = hr;
    }
}

CSourceStream::~CSourceStream() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* mt) {
    if (mt == nullptr) {
        return E_POINTER;
    }
    for (int position = 0;; ++position) {
        CMediaType proposed;
        if (GetMediaType(position, &proposed) != S_OK) {
            return E_FAIL;
        }
        if (proposed == *mt) {
            return S_OK;
        }
    }
}

HRESULT CSourceStream::Active() {
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) {
        return hr;
    }
    if (m_thread.joinable()) {
        m_thread.join();  // a thread that ended by itself before this start
    }
    m_bStop = false;
    try {
        m_thread = std::thread(&CSourceStream::ThreadProc, this);
    } catch (const std::system_error&) {
        CBaseOutputPin::Inactive();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSourceStream::Inactive() {
    m_bStop.store(true, std::memory_order_release);
    OnStopRequested();
    // The decommit frees the thread if it waits for a buffer; downstream pins were made
    // inactive first, so a delivery in progress returns as well.
    const HRESULT hr = CBaseOutputPin::Inactive();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return hr;
}

void CSourceStream::ThreadProc() {
    const HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return;
    }
    OnThreadStartPlay();
    DoBufferProcessingLoop();
    OnThreadDestroy();
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    while (!StopRequested()) {
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            return hr;  // decommitted: a stop is on its way
        }
        hr = FillBuffer(sample);
        if (hr == S_OK) {
            hr = Deliver(sample);
            sample->Release();
            if (hr != S_OK) {
                // A graph stops downstream first, so this is how most stops reach a source.
                OnDeliveryRefused(hr);
                return hr;
            }
            continue;
        }
        sample->Release();
        if (StopRequested()) {
            return S_OK;  // the stop cut FillBuffer short: no end, no error
        }
        if (FAILED(hr)) {
            m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        }
        DeliverEndOfStream();
        OnEndOfStream(hr);
        return hr;
    }
    return S_OK;
}

#include "platform/base_pins.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "platform/com_runtime.h"
#include "platform/detail/position_enumerator.h"
#include "platform/mem_allocator.h"

namespace {

// Enumerates a pin's GetMediaType by position; holds a reference on the pin (its filter).
class CEnumMediaTypes final
    : public korvo::detail::CPositionEnumerator<CEnumMediaTypes, IEnumMediaTypes,
                                                IID_IEnumMediaTypes, CBasePin> {
  public:
    CEnumMediaTypes(CBasePin* pin, ULONG position)
        : CPositionEnumerator(L"media type enumerator", pin, position) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (types == nullptr || (fetched == nullptr && count != 1)) {
            return E_POINTER;
        }
        ULONG got = 0;
        HRESULT result = S_OK;
        while (got < count) {
            CMediaType type;
            if (m_pOwner->GetMediaType(static_cast<int>(m_position), &type) != S_OK) {
                break;
            }
            AM_MEDIA_TYPE* copy = CreateMediaType(&type);
            if (copy == nullptr) {
                result = E_OUTOFMEMORY;
                break;
            }
            ++m_position;
            types[got++] = copy;
        }
        if (fetched != nullptr) {
            *fetched = got;
        }
        if (FAILED(result) && got == 0) {
            return result;
        }
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        while (count-- > 0) {
            CMediaType type;
            if (m_pOwner->GetMediaType(static_cast<int>(m_position), &type) != S_OK) {
                return S_FALSE;
            }
            ++m_position;
        }
        return S_OK;
    }
};

bool IsFullySpecified(const AM_MEDIA_TYPE& mt) {
    return mt.majortype != GUID_NULL && mt.subtype != GUID_NULL && mt.formattype != GUID_NULL;
}

// The set GUIDs of `partial` equal those of `mt`.
bool MatchesPartial(const AM_MEDIA_TYPE& mt, const AM_MEDIA_TYPE* partial) {
    if (partial == nullptr) {
        return true;
    }
    return (partial->majortype == GUID_NULL || partial->majortype == mt.majortype) &&
           (partial->subtype == GUID_NULL || partial->subtype == mt.subtype) &&
           (partial->formattype == GUID_NULL || partial->formattype == mt.formattype);
}

bool IsTypeRefusal(HRESULT hr) {
    return hr == VFW_E_TYPE_NOT_ACCEPTED || hr == VFW_E_INVALIDMEDIATYPE ||
           hr == VFW_E_INVALIDSUBTYPE;
}

}  // namespace

// ---- CBasePin -------------------------------------------------------------------------------

CBasePin::CBasePin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*,
                   LPCWSTR pinName, PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr),
      m_pFilter(filter),
      m_pLock(lock),
      m_name(pinName != nullptr ? pinName : L""),
      m_dir(dir) {}

CBasePin::~CBasePin() {
    // A filter is destroyed only once its graph has disconnected it; this is the last guard.
    if (m_Connected != nullptr) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IPin) {
        return GetInterface(static_cast<IPin*>(this), ppv);
    }
    if (riid == IID_IQualityControl) {
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ULONG CBasePin::NonDelegatingAddRef() {
    return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease() {
    return m_pFilter->Release();
}

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    if (receivePin == nullptr) {
        return E_POINTER;
    }
    // Refused before the filter lock: a downstream filter calling this during delivery (the
    // filter is not stopped then) must not wait behind a Stop that waits for that delivery.
    if (!IsStopped()) {
        return IsConnected() ? VFW_E_ALREADY_CONNECTED : VFW_E_NOT_STOPPED;
    }
    CAutoLock lock(m_pLock);
    if (IsConnected()) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    if (mt != nullptr && IsFullySpecified(*mt)) {
        const CMediaType type(*mt);
        return AttemptConnection(receivePin, &type);
    }
    HRESULT lastFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // Our own types first, then the ones the receiving pin proposes.
    for (IPin* proposer : {static_cast<IPin*>(this), receivePin}) {
        IEnumMediaTypes* types = nullptr;
        if (SUCCEEDED(proposer->EnumMediaTypes(&types)) && types != nullptr) {
            const HRESULT hr = TryMediaTypes(receivePin, mt, types, &lastFailure);
            types->Release();
            if (hr == S_OK) {
                return S_OK;
            }
        }
    }
    return lastFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const AM_MEDIA_TYPE* mt, IEnumMediaTypes* types,
                                HRESULT* lastFailure) {
    for (;;) {
        AM_MEDIA_TYPE* candidate = nullptr;
        ULONG fetched = 0;
        if (types->Next(1, &candidate, &fetched) != S_OK || fetched != 1) {
            return S_FALSE;
        }
        HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
        if (MatchesPartial(*candidate, mt)) {
            const CMediaType type(*candidate);
            hr = AttemptConnection(receivePin, &type);
        }
        DeleteMediaType(candidate);
        if (hr == S_OK) {
            return S_OK;
        }
        if (!IsTypeRefusal(hr)) {
            *lastFailure = hr;
        }
    }
}

HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt) {
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    if (CheckMediaType(mt) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    SetConnection(receivePin);
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
        hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), mt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(receivePin);
            if (SUCCEEDED(hr)) {
                PublishConnection();
                return S_OK;
            }
            receivePin->Disconnect();
        }
    }
    ClearConnection();
    BreakConnect();
    return hr;
}

HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (connector == nullptr || mt == nullptr) {
        return E_POINTER;
    }
    if (!IsStopped()) {
        return IsConnected() ? VFW_E_ALREADY_CONNECTED : VFW_E_NOT_STOPPED;
    }
    CAutoLock lock(m_pLock);
    if (IsConnected()) {
        return VFW_E_ALREADY_CONNECTED;
    }
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    HRESULT hr = CheckConnect(connector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    const CMediaType type(*mt);
    if (CheckMediaType(&type) != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    SetConnection(connector);
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(connector);
        if (SUCCEEDED(hr)) {
            PublishConnection();
            return S_OK;
        }
    }
    ClearConnection();
    BreakConnect();
    return hr;
}

HRESULT CBasePin::Disconnect() {
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    CAutoLock lock(m_pLock);
    if (!IsStopped()) {
        return VFW_E_NOT_STOPPED;
    }
    return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
    if (!IsConnected()) {
        return S_FALSE;
    }
    BreakConnect();
    ClearConnection();
    return S_OK;
}

void CBasePin::SetConnection(IPin* peer) {
    peer->AddRef();
    CAutoLock lock(&m_csConnection);
    m_Connected = peer;
}

void CBasePin::PublishConnection() {
    CAutoLock lock(&m_csConnection);
    m_bConnectionHolds = true;
}

void CBasePin::ClearConnection() {
    IPin* peer = nullptr;
    {
        CAutoLock lock(&m_csConnection);
        m_bConnectionHolds = false;
        peer = m_Connected;
        m_Connected = nullptr;
        m_mt.InitMediaType();
    }
    // Outside the lock: the last reference may take the peer's filter with it.
    if (peer != nullptr) {
        peer->Release();
    }
}

bool CBasePin::IsConnected() const {
    CAutoLock lock(&m_csConnection);
    return m_Connected != nullptr;
}

IPin* CBasePin::GetConnected() const {
    CAutoLock lock(&m_csConnection);
    return m_Connected;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
    if (pin == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csConnection);
    if (!m_bConnectionHolds) {
        *pin = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    *pin = m_Connected;
    m_Connected->AddRef();
    return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(&m_csConnection);
    if (!m_bConnectionHolds) {
        std::memset(static_cast<void*>(mt), 0, sizeof(*mt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    info->pFilter = m_pFilter;
    m_pFilter->AddRef();
    info->dir = m_dir;
    const std::size_t length = m_name.size() < MAX_PIN_NAME - 1 ? m_name.size() : MAX_PIN_NAME - 1;
    std::wmemcpy(info->achName, m_name.c_str(), length);
    info->achName[length] = L'\0';
    return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
    if (dir == nullptr) {
        return E_POINTER;
    }
    *dir = m_dir;
    return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* id) {
    if (id == nullptr) {
        return E_POINTER;
    }
    const std::size_t bytes = (m_name.size() + 1) * sizeof(WCHAR);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*id == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(*id, m_name.c_str(), bytes);
    return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
    if (mt == nullptr) {
        return E_POINTER;
    }
    const CMediaType type(*mt);
    return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (types == nullptr) {
        return E_POINTER;
    }
    auto* enumerator = new (std::nothrow) CEnumMediaTypes(this, 0);
    *types = enumerator;
    if (enumerator == nullptr) {
        return E_OUTOFMEMORY;
    }
    enumerator->AddRef();
    return S_OK;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    m_tStart = start;
    m_tStop = stop;
    m_dRate = rate;
    return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) {
    return E_NOTIMPL;
}

HRESULT CBasePin::SetSink(IQualityControl* sink) {
    CAutoLock lock(&m_csConnection);
    m_pQSink = sink;
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) {
    CAutoLock lock(&m_csConnection);
    return m_mt.Set(*mt);
}

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    const HRESULT hr = pin->QueryDirection(&dir);
    if (FAILED(hr)) {
        return hr;
    }
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::GetMediaType(int position, CMediaType*) {
    return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// ---- CBaseInputPin --------------------------------------------------------------------------

CBaseInputPin::CBaseInputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock,
                             HRESULT* result, LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, result, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
    DeleteMediaType(m_pOwnedSampleType);
    if (m_pAllocator != nullptr) {
        m_pAllocator->Release();
    }
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IMemInputPin) {
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
    if (allocator == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(m_pLock);
    if (m_pAllocator == nullptr) {
        const HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr)) {
            *allocator = nullptr;
            return hr;
        }
    }
    *allocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
    if (allocator == nullptr) {
        return E_POINTER;
    }
    CAutoLock lock(m_pLock);
    allocator->AddRef();
    if (m_pAllocator != nullptr) {
        m_pAllocator->Release();
    }
    m_pAllocator = allocator;
    m_bReadOnly = readOnly;
    return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
    return E_NOTIMPL;
}

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
    if (sample == nullptr) {
        return E_POINTER;
    }
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) {
        return hr;
    }
    DeleteMediaType(m_pOwnedSampleType);
    m_pOwnedSampleType = nullptr;

    void* second = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, &second))) {
        auto* sample2 = static_cast<IMediaSample2*>(second);
        hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
        sample2->Release();
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        // One property at a time, for samples that only speak IMediaSample.
        AM_SAMPLE2_PROPERTIES& props = m_SampleProps;
        props = AM_SAMPLE2_PROPERTIES{};
        props.cbData = sizeof(props);
        hr = sample->GetTime(&props.tStart, &props.tStop);
        if (SUCCEEDED(hr)) {
            props.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
            if (hr == S_OK) {
                props.dwSampleFlags |= AM_SAMPLE_STOPVALID;
            }
        }
        if (sample->IsSyncPoint() == S_OK) {
            props.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        }
        if (sample->IsPreroll() == S_OK) {
            props.dwSampleFlags |= AM_SAMPLE_PREROLL;
        }
        if (sample->IsDiscontinuity() == S_OK) {
            props.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        }
        if (sample->GetMediaType(&m_pOwnedSampleType) == S_OK && m_pOwnedSampleType != nullptr) {
            props.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
            props.pMediaType = m_pOwnedSampleType;
        }
        sample->GetPointer(&props.pbBuffer);
        props.lActual = sample->GetActualDataLength();
        props.cbBuffer = sample->GetSize();
        props.dwStreamId = AM_STREAM_MEDIA;
    }

    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 &&
        m_SampleProps.pMediaType != nullptr) {
        const CMediaType type(*m_SampleProps.pMediaType);
        if (CheckMediaType(&type) != S_OK) {
            m_bRunTimeError = true;
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
    if (samples == nullptr || processed == nullptr) {
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    *processed = 0;
    while (*processed < count) {
        // Through the interface, so a derived pin's Receive handles each sample.
        hr = static_cast<IMemInputPin*>(this)->Receive(samples[*processed]);
        if (hr != S_OK) {
            break;
        }
        ++*processed;
    }
    return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock() {
    int connectedOutputs = 0;
    for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
        CBasePin* pin = m_pFilter->GetPin(i);
        if (pin == nullptr || pin->Direction() != PINDIR_OUTPUT) {
            continue;
        }
        // Connections change only while stopped, so no lock is needed to read them here.
        IPin* peer = pin->GetConnected();
        if (peer == nullptr) {
            continue;
        }
        ++connectedOutputs;
        void* memInput = nullptr;
        HRESULT hr = peer->QueryInterface(IID_IMemInputPin, &memInput);
        if (FAILED(hr)) {
            return S_OK;  // a peer we cannot ask may block
        }
        hr = static_cast<IMemInputPin*>(memInput)->ReceiveCanBlock();
        static_cast<IMemInputPin*>(memInput)->Release();
        if (hr != S_FALSE) {
            return S_OK;
        }
    }
    return connectedOutputs == 0 ? S_OK : S_FALSE;
}

HRESULT CBaseInputPin::BeginFlush() {
    m_bFlushing = true;
    return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
    m_bFlushing = false;
    return S_OK;
}

HRESULT CBaseInputPin::CheckStreaming() {
    if (IsStopped()) {
        return VFW_E_WRONG_STATE;
    }
    if (m_bRunTimeError) {
        return VFW_E_RUNTIME_ERROR;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    m_bRunTimeError = false;
    m_bFlushing = false;
    if (m_pAllocator != nullptr) {
        return m_pAllocator->Decommit();
    }
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::PassNotify(const Quality& q) {
    IQualityControl* sink = nullptr;
    {
        CAutoLock lock(&m_csConnection);  // streaming threads come here: no filter lock
        sink = m_pQSink;
    }
    if (sink != nullptr) {
        return sink->Notify(m_pFilter, q);
    }
    IPin* peer = nullptr;
    if (ConnectedTo(&peer) != S_OK) {
        return VFW_E_NOT_FOUND;
    }
    void* control = nullptr;
    HRESULT hr = peer->QueryInterface(IID_IQualityControl, &control);
    peer->Release();
    if (FAILED(hr)) {
        return VFW_E_NOT_FOUND;
    }
    hr = static_cast<IQualityControl*>(control)->Notify(m_pFilter, q);
    static_cast<IQualityControl*>(control)->Release();
    return hr;
}

// ---- CBaseOutputPin -------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(LPCWSTR objectName, CBaseFilter* filter, CCritSec* lock,
                               HRESULT* result, LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, result, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
    CBaseOutputPin::BreakConnect();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) {
        return hr;
    }
    void* memInput = nullptr;
    hr = pin->QueryInterface(IID_IMemInputPin, &memInput);
    if (FAILED(hr)) {
        return E_NOINTERFACE;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
    }
    m_pInputPin = static_cast<IMemInputPin*>(memInput);
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
    if (pin == nullptr || allocator == nullptr) {
        return E_POINTER;
    }
    if (*allocator != nullptr) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    ALLOCATOR_PROPERTIES request{};
    pin->GetAllocatorRequirements(&request);
    if (request.cbAlign == 0) {
        request.cbAlign = 1;
    }

    HRESULT hr = pin->GetAllocator(allocator);
    if (SUCCEEDED(hr) && *allocator != nullptr) {
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) {
            hr = pin->NotifyAllocator(*allocator, FALSE);
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
        }
    }
    if (*allocator != nullptr) {
        (*allocator)->Release();
        *allocator = nullptr;
    }

    // The downstream allocator would not do: one more try with our own.
    hr = InitAllocator(allocator);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*allocator, &request);
        if (SUCCEEDED(hr)) {
            hr = pin->NotifyAllocator(*allocator, FALSE);
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
        }
    }
    if (*allocator != nullptr) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
    return CreateMemoryAllocator(allocator);
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                          REFERENCE_TIME* stop, DWORD flags) {
    if (sample == nullptr) {
        return E_POINTER;
    }
    if (m_pAllocator == nullptr) {
        *sample = nullptr;
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (m_pInputPin == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    IPin* peer = GetConnected();
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return peer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    IPin* peer = GetConnected();
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return peer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    IPin* peer = GetConnected();
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return peer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    IPin* peer = GetConnected();
    if (peer == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    return peer->NewSegment(start, stop, rate);
}

HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    if (m_pAllocator == nullptr) {
        return VFW_E_NO_ALLOCATOR;
    }
    return m_pAllocator->Decommit();
}

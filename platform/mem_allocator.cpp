#include "platform/mem_allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/media_type.h"

namespace {

constexpr std::int64_t kMaxPoolBytes = std::int64_t{1} << 30;

constexpr DWORD kPropsThroughActual = offsetof(AM_SAMPLE2_PROPERTIES, tStart);
constexpr DWORD kPropsThroughTimes = offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId);

bool Covers(DWORD size, std::size_t offset, std::size_t width) {
    return size >= offset + width;
}

}  // namespace

// ---- CMediaSample ---------------------------------------------------------------------------

CMediaSample::CMediaSample(LPCWSTR name, IMemAllocator* allocator, BYTE* buffer, LONG size)
    : CBaseObject(name),
      m_pAllocator(allocator),
      m_pBuffer(buffer),
      m_cbBuffer(size),
      m_lActual(size) {}

CMediaSample::~CMediaSample() {
    DeleteMediaType(m_pMediaType);
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
        return GetInterface(static_cast<IMediaSample2*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CMediaSample::Release() {
    const LONG remaining = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        // The allocator may free this sample (and itself) inside the call: touch nothing after.
        m_pAllocator->ReleaseBuffer(this);
        return 0;
    }
    return static_cast<ULONG>(remaining);
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    *buffer = m_pBuffer;
    return S_OK;
}

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    if (start == nullptr || stop == nullptr) {
        return E_POINTER;
    }
    if ((m_dwFlags & AM_SAMPLE_TIMEVALID) == 0) {
        return VFW_E_SAMPLE_TIME_NOT_SET;
    }
    *start = m_Start;
    if ((m_dwFlags & AM_SAMPLE_STOPVALID) == 0) {
        *stop = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *stop = m_End;
    return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    if (start != nullptr) {
        m_Start = *start;
        m_dwFlags |= AM_SAMPLE_TIMEVALID;
        if (stop != nullptr) {
            m_End = *stop;
            m_dwFlags |= AM_SAMPLE_STOPVALID;
        }
    }
    return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() {
    return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetSyncPoint(BOOL syncPoint) {
    m_dwFlags =
        syncPoint ? (m_dwFlags | AM_SAMPLE_SPLICEPOINT) : (m_dwFlags & ~AM_SAMPLE_SPLICEPOINT);
    return S_OK;
}

HRESULT CMediaSample::IsPreroll() {
    return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetPreroll(BOOL preroll) {
    m_dwFlags = preroll ? (m_dwFlags | AM_SAMPLE_PREROLL) : (m_dwFlags & ~AM_SAMPLE_PREROLL);
    return S_OK;
}

HRESULT CMediaSample::SetActualDataLength(LONG length) {
    if (length < 0 || length > m_cbBuffer) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    m_lActual = length;
    return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
    if (mt == nullptr) {
        return E_POINTER;
    }
    *mt = nullptr;
    if ((m_dwFlags & AM_SAMPLE_TYPECHANGED) == 0 || m_pMediaType == nullptr) {
        return S_FALSE;
    }
    *mt = CreateMediaType(m_pMediaType);
    return *mt != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
    if (mt != nullptr && mt == m_pMediaType) {
        m_dwFlags |= AM_SAMPLE_TYPECHANGED;
        return S_OK;
    }
    // Copy before freeing: `mt` may be a copy that lives inside the old type's owner.
    AM_MEDIA_TYPE* copy = mt != nullptr ? CreateMediaType(mt) : nullptr;
    DeleteMediaType(m_pMediaType);
    m_pMediaType = copy;
    m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
    if (mt == nullptr) {
        return S_OK;
    }
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() {
    return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

HRESULT CMediaSample::SetDiscontinuity(BOOL discontinuity) {
    m_dwFlags = discontinuity ? (m_dwFlags | AM_SAMPLE_DATADISCONTINUITY)
                              : (m_dwFlags & ~AM_SAMPLE_DATADISCONTINUITY);
    return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
    if (start == nullptr || stop == nullptr) {
        return E_POINTER;
    }
    if (!m_bMediaTimeValid) {
        return VFW_E_MEDIA_TIME_NOT_SET;
    }
    *start = m_MediaStart;
    *stop = m_MediaEnd;
    return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* stop) {
    if (start == nullptr) {
        m_bMediaTimeValid = false;
        return S_OK;
    }
    if (stop == nullptr) {
        return E_POINTER;
    }
    m_MediaStart = *start;
    m_MediaEnd = *stop;
    m_bMediaTimeValid = true;
    return S_OK;
}

HRESULT CMediaSample::GetProperties(DWORD size, BYTE* properties) {
    if (properties == nullptr) {
        return E_POINTER;
    }
    if (size > sizeof(AM_SAMPLE2_PROPERTIES)) {
        return E_INVALIDARG;
    }
    AM_SAMPLE2_PROPERTIES props{};
    props.cbData = size;
    props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    props.dwSampleFlags = m_dwFlags;
    props.lActual = m_lActual;
    props.tStart = m_Start;
    props.tStop = m_End;
    props.dwStreamId = m_dwStreamId;
    props.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType : nullptr;
    props.pbBuffer = m_pBuffer;
    props.cbBuffer = m_cbBuffer;
    std::memcpy(properties, &props, size);
    return S_OK;
}

HRESULT CMediaSample::SetProperties(DWORD size, const BYTE* properties) {
    if (properties == nullptr) {
        return E_POINTER;
    }
    if (size < sizeof(DWORD) || size > sizeof(AM_SAMPLE2_PROPERTIES)) {
        return E_INVALIDARG;
    }
    AM_SAMPLE2_PROPERTIES props{};
    std::memcpy(&props, properties, size);
    if (Covers(size, offsetof(AM_SAMPLE2_PROPERTIES, lActual), sizeof(LONG)) &&
        (props.lActual < 0 || props.lActual > m_cbBuffer)) {
        return VFW_E_BUFFER_OVERFLOW;
    }
    if (Covers(size, offsetof(AM_SAMPLE2_PROPERTIES, pMediaType), sizeof(void*))) {
        const HRESULT hr = SetMediaType(
            (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) ? props.pMediaType : nullptr);
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (Covers(size, offsetof(AM_SAMPLE2_PROPERTIES, dwTypeSpecificFlags), sizeof(DWORD))) {
        m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
    }
    if (Covers(size, offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags), sizeof(DWORD))) {
        const DWORD typeChanged = m_pMediaType != nullptr ? AM_SAMPLE_TYPECHANGED : 0;
        m_dwFlags = (props.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED) | typeChanged;
    }
    if (size >= kPropsThroughActual) {
        m_lActual = props.lActual;
    }
    if (size >= kPropsThroughTimes) {
        m_Start = props.tStart;
        m_End = props.tStop;
    }
    if (Covers(size, offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId), sizeof(DWORD))) {
        m_dwStreamId = props.dwStreamId;
    }
    return S_OK;
}

void CMediaSample::ResetForReuse() {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    m_lActual = m_cbBuffer;
    m_Start = 0;
    m_End = 0;
    m_bMediaTimeValid = false;
}

// ---- CMemAllocator --------------------------------------------------------------------------

CMemAllocator::CMemAllocator(LPCWSTR name, LPUNKNOWN outer, HRESULT* result)
    : CUnknown(name, outer, result) {}

CMemAllocator::~CMemAllocator() {
    std::lock_guard<std::mutex> lock(m_lock);
    FreePool();
}

HRESULT CMemAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IMemAllocator) {
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
    if (request == nullptr || actual == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bCommitted) {
        return VFW_E_ALREADY_COMMITTED;
    }
    if (m_pMemory != nullptr) {
        return VFW_E_BUFFERS_OUTSTANDING;
    }
    const LONG align = request->cbAlign;
    if (align <= 0 || (align & (align - 1)) != 0) {
        return VFW_E_BADALIGN;
    }
    if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) {
        return E_INVALIDARG;
    }
    const std::int64_t raw = std::int64_t{request->cbPrefix} + request->cbBuffer;
    const std::int64_t stride = (raw + align - 1) / align * align;
    if (stride * request->cBuffers + align > kMaxPoolBytes) {
        return E_OUTOFMEMORY;
    }
    m_stride = static_cast<LONG>(stride);
    m_props.cBuffers = request->cBuffers;
    m_props.cbBuffer = static_cast<LONG>(stride - request->cbPrefix);
    m_props.cbAlign = align;
    m_props.cbPrefix = request->cbPrefix;
    *actual = m_props;
    return S_OK;
}

HRESULT CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
    if (props == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    *props = m_props;
    return S_OK;
}

HRESULT CMemAllocator::Commit() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bCommitted) {
        return S_OK;
    }
    if (m_pMemory == nullptr) {
        if (m_props.cBuffers <= 0 || m_props.cbBuffer <= 0) {
            return VFW_E_SIZENOTSET;
        }
        const std::size_t bytes =
            static_cast<std::size_t>(m_stride) * static_cast<std::size_t>(m_props.cBuffers) +
            static_cast<std::size_t>(m_props.cbAlign);
        m_pMemory = new (std::nothrow) BYTE[bytes];
        if (m_pMemory == nullptr) {
            return E_OUTOFMEMORY;
        }
        // Align the first buffer's start (after its prefix); the stride keeps the others aligned.
        const auto base = reinterpret_cast<std::uintptr_t>(m_pMemory) + m_props.cbPrefix;
        const auto align = static_cast<std::uintptr_t>(m_props.cbAlign);
        BYTE* first = m_pMemory + ((align - base % align) % align) + m_props.cbPrefix;
        m_samples.reserve(static_cast<std::size_t>(m_props.cBuffers));
        m_free.reserve(static_cast<std::size_t>(m_props.cBuffers));
        for (LONG i = 0; i < m_props.cBuffers; ++i) {
            auto* sample = new (std::nothrow)
                CMediaSample(L"media sample", this, first + std::size_t(i) * std::size_t(m_stride),
                             m_props.cbBuffer);
            if (sample == nullptr) {
                FreePool();
                return E_OUTOFMEMORY;
            }
            m_samples.push_back(sample);
            m_free.push_back(sample);
        }
    }
    m_bCommitted = true;
    return S_OK;
}

HRESULT CMemAllocator::Decommit() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bCommitted) {
        return S_OK;
    }
    m_bCommitted = false;
    m_freeSignal.notify_all();
    if (m_free.size() == m_samples.size()) {
        FreePool();
    }
    return S_OK;
}

HRESULT CMemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) {
    if (sample == nullptr) {
        return E_POINTER;
    }
    *sample = nullptr;
    std::unique_lock<std::mutex> lock(m_lock);
    const auto ready = [this] { return !m_bCommitted || !m_free.empty(); };
    if (!ready()) {
        ++m_waiting;
        m_freeSignal.wait(lock, ready);
        --m_waiting;
    }
    if (!m_bCommitted) {
        return VFW_E_NOT_COMMITTED;
    }
    CMediaSample* free = m_free.back();
    m_free.pop_back();
    free->m_bInPool = false;
    free->SetFirstReference();
    AddRef();  // dropped when the sample comes back
    *sample = free;
    return S_OK;
}

HRESULT CMemAllocator::ReleaseBuffer(IMediaSample* sample) {
    if (sample == nullptr) {
        return E_POINTER;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = std::find_if(m_samples.begin(), m_samples.end(), [sample](CMediaSample* s) {
            return static_cast<IMediaSample*>(s) == sample;
        });
        if (it == m_samples.end() || (*it)->m_bInPool) {
            return E_INVALIDARG;
        }
        (*it)->m_bInPool = true;
        (*it)->ResetForReuse();
        m_free.push_back(*it);
        if (!m_bCommitted && m_free.size() == m_samples.size()) {
            FreePool();
        } else {
            m_freeSignal.notify_one();
        }
    }
    Release();  // may delete this allocator
    return S_OK;
}

void CMemAllocator::FreePool() {
    for (CMediaSample* sample : m_samples) {
        delete sample;
    }
    m_samples.clear();
    m_free.clear();
    delete[] m_pMemory;
    m_pMemory = nullptr;
}

LONG CMemAllocator::WaitingCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
}

HRESULT CreateMemoryAllocator(IMemAllocator** allocator) {
    if (allocator == nullptr) {
        return E_POINTER;
    }
    auto* created = new (std::nothrow) CMemAllocator(L"memory allocator");
    *allocator = created;
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    created->AddRef();
    return S_OK;
}

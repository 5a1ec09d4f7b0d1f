#include "tests/support/pass_through.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace korvo::test {

namespace {
// {7A1C0B52-1D0B-4E0B-9E4A-6C3F0D8E5A03}
constexpr CLSID kClsidPassThrough = {
    0x7A1C0B52, 0x1D0B, 0x4E0B, {0x9E, 0x4A, 0x6C, 0x3F, 0x0D, 0x8E, 0x5A, 0x03}};
}  // namespace

CPassThroughTransform::CPassThroughTransform(LONG buffers, LONG bufferSize, LPUNKNOWN outer)
    : CTransformFilter(L"pass-through", outer, kClsidPassThrough),
      m_buffers(buffers),
      m_bufferSize(bufferSize) {}

CPassThroughTransform* CPassThroughTransform::Create(LONG buffers, LONG bufferSize,
                                                     LPUNKNOWN outer) {
    auto* filter = new CPassThroughTransform(buffers, bufferSize, outer);
    filter->NonDelegatingAddRef();
    return filter;
}

void CPassThroughTransform::RefuseSubtype(const GUID& subtype) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_refusedSubtype = subtype;
}

void CPassThroughTransform::FailStreaming(HRESULT start, HRESULT stop) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_startFailure = start;
    m_stopFailure = stop;
}

void CPassThroughTransform::BlockTransform() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_block = true;
}

void CPassThroughTransform::Unblock() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_block = false;
    m_signal.notify_all();
}

bool CPassThroughTransform::WaitUntilBlocked(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_signal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return m_blocked; });
}

bool CPassThroughTransform::WaitUntilReceiveLockWaited(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_csReceive.WaiterCount() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

std::vector<ALLOCATOR_PROPERTIES> CPassThroughTransform::BufferRequests() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

HRESULT CPassThroughTransform::CheckInputType(const CMediaType* mtIn) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_refusedSubtype && mtIn->subtype == *m_refusedSubtype) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT CPassThroughTransform::CheckTransform(const CMediaType*, const CMediaType*) {
    return S_OK;
}

HRESULT CPassThroughTransform::DecideBufferSize(IMemAllocator* pAlloc,
                                                ALLOCATOR_PROPERTIES* pProp) {
    if (!CritCheckIn(&m_csFilter)) {
        m_locksHeld = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back(*pProp);
    }
    ALLOCATOR_PROPERTIES wanted{m_buffers, m_bufferSize, pProp->cbAlign, pProp->cbPrefix};
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(&wanted, &actual);
    if (FAILED(hr)) {
        return hr;
    }
    return actual.cbBuffer < m_bufferSize ? E_FAIL : S_OK;
}

HRESULT CPassThroughTransform::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) {
        return E_INVALIDARG;
    }
    if (!CritCheckIn(&m_csFilter)) {
        m_locksHeld = false;
    }
    if (iPosition > 0) {
        return VFW_S_NO_MORE_ITEMS;
    }
    return pMediaType->Set(m_pInput->CurrentMediaType());
}

HRESULT CPassThroughTransform::StartStreaming() {
    if (!CritCheckIn(&m_csFilter) || !CritCheckIn(&m_csReceive)) {
        m_locksHeld = false;
    }
    ++m_starts;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_startFailure;
}

HRESULT CPassThroughTransform::StopStreaming() {
    if (!CritCheckIn(&m_csFilter) || !CritCheckIn(&m_csReceive)) {
        m_locksHeld = false;
    }
    ++m_stops;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopFailure;
}

HRESULT CPassThroughTransform::Transform(IMediaSample* in, IMediaSample* out) {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_block) {
            m_blocked = true;
            m_signal.notify_all();
            m_signal.wait(lock, [this] { return !m_block; });
            m_blocked = false;
        }
    }
    BYTE* source = nullptr;
    BYTE* target = nullptr;
    in->GetPointer(&source);
    out->GetPointer(&target);
    const LONG length = in->GetActualDataLength();
    if (length > out->GetSize()) {
        return E_FAIL;
    }
    if (length > 0) {
        std::memcpy(target, source, static_cast<std::size_t>(length));
    }
    // A pass-through passes type changes on too (the base keeps the output's own flag).
    AM_MEDIA_TYPE* type = nullptr;
    if (in->GetMediaType(&type) == S_OK) {
        out->SetMediaType(type);
        DeleteMediaType(type);
    }
    return out->SetActualDataLength(length);
}

}  // namespace korvo::test

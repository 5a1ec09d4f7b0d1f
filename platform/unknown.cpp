#include "platform/unknown.h"

std::atomic<LONG> CBaseObject::m_cObjects{0};

CBaseObject::CBaseObject(LPCWSTR) {
    m_cObjects.fetch_add(1, std::memory_order_acq_rel);
}

CBaseObject::~CBaseObject() {
    m_cObjects.fetch_sub(1, std::memory_order_acq_rel);
}

LONG CBaseObject::ObjectsActive() {
    return m_cObjects.load(std::memory_order_acquire);
}

CUnknown::CUnknown(LPCWSTR name, LPUNKNOWN outer, HRESULT*)
    : CBaseObject(name), m_nonDelegating(this), m_pUnknown(outer ? outer : &m_nonDelegating) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        return GetInterface(&m_nonDelegating, ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CUnknown::NonDelegatingRelease() {
    const LONG remaining = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        // Guards against a re-entrant release from the destructor deleting twice.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(remaining);
}

HRESULT GetInterface(LPUNKNOWN unknown, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}

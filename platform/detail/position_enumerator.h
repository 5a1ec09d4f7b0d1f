#pragma once
// What the base classes' enumerators (of a filter's pins, of a pin's media types) share: a
// standalone COM object, not aggregated, that hands out one interface, counts its own references,
// holds one reference on the object it enumerates and walks it by position.
//
// `Derived` supplies Next and Skip, and a constructor (Owner*, ULONG position) that Clone uses.

#include <atomic>
#include <new>

#include "platform/unknown.h"

namespace korvo::detail {

template <class Derived, class Interface, const IID& kIid, class Owner>
class CPositionEnumerator : public CBaseObject, public Interface {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == kIid) {
            return GetInterface(static_cast<Interface*>(this), ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG remaining = --m_cRef;
        if (remaining == 0) {
            delete this;
        }
        return remaining;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        m_position = 0;
        return S_OK;
    }
    // A new enumerator at the same position over the same owner.
    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        if (copy == nullptr) {
            return E_POINTER;
        }
        auto* clone = new (std::nothrow) Derived(m_pOwner, m_position);
        *copy = clone;
        if (clone == nullptr) {
            return E_OUTOFMEMORY;
        }
        clone->AddRef();
        return S_OK;
    }

  protected:
    CPositionEnumerator(LPCWSTR name, Owner* owner, ULONG position)
        : CBaseObject(name), m_pOwner(owner), m_position(position) {
        m_pOwner->AddRef();
    }
    ~CPositionEnumerator() override { m_pOwner->Release(); }

    Owner* const m_pOwner;
    ULONG m_position;

  private:
    std::atomic<ULONG> m_cRef{0};
};

}  // namespace korvo::detail

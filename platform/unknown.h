#pragma once
// CBaseObject and CUnknown: the base-class library's object counting, reference counting and
// aggregation. Every object built on CBaseObject counts as live, for the module's unload query,
// from construction to destruction.
//
// A CUnknown forwards its public IUnknown to its owner: the outer unknown of an aggregate, or its
// own non-delegating unknown. Derived classes use DECLARE_IUNKNOWN for the forwarding methods and
// override NonDelegatingQueryInterface for their interfaces.

#include <atomic>

#include "platform/com_base.h"

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

  protected:
    ~INonDelegatingUnknown() = default;
};

class CBaseObject {
  public:
    explicit CBaseObject(LPCWSTR name);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // The number of live CBaseObject instances in this module.
    static LONG ObjectsActive();

  private:
    static std::atomic<LONG> m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
  public:
    // `outer` is the aggregating object's unknown, or null. `result` is not touched.
    CUnknown(LPCWSTR name, LPUNKNOWN outer, HRESULT* result = nullptr);
    ~CUnknown() override;

    // IID_IUnknown gives the non-delegating unknown; anything else E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    // Deletes the object when the count reaches zero.
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The unknown that every interface of this object forwards to.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    // This object's own non-delegating unknown, seen as an IUnknown.
    LPUNKNOWN GetNonDelegatingUnknown() { return &m_nonDelegating; }

  protected:
    std::atomic<LONG> m_cRef{0};

  private:
    // Presents the non-delegating methods under the IUnknown slots, without a pointer cast.
    struct NonDelegatingForwarder final : IUnknown {
        CUnknown* self;
        explicit NonDelegatingForwarder(CUnknown* owner) : self(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return self->NonDelegatingQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return self->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return self->NonDelegatingRelease(); }
    };

    NonDelegatingForwarder m_nonDelegating;
    LPUNKNOWN const m_pUnknown;
};

// Stores `unknown` through `ppv` and adds one reference to it; E_POINTER for a null `ppv`.
HRESULT GetInterface(LPUNKNOWN unknown, void** ppv);

// The public IUnknown of a CUnknown-derived class, forwarded to the owner.
#define DECLARE_IUNKNOWN                                                         \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { \
        return GetOwner()->QueryInterface(riid, ppv);                            \
    }                                                                            \
    ULONG STDMETHODCALLTYPE AddRef() override {                                  \
        return GetOwner()->AddRef();                                             \
    }                                                                            \
    ULONG STDMETHODCALLTYPE Release() override {                                 \
        return GetOwner()->Release();                                            \
    }

#pragma once
// The base-class library's module support: the factory template table that a module defines, the
// class factory built from it, process attach and detach, the class-object request, the unload
// query and registration.
//
// A module defines g_Templates and g_cTemplates and forwards its exports:
//   DllMain              -> DllEntryPoint
//   DllGetClassObject    -> AMovieDllGetClassObject
//   DllCanUnloadNow      -> AMovieDllCanUnloadNow
//   DllRegisterServer    -> AMovieDllRegisterServer2(TRUE)
//   DllUnregisterServer  -> AMovieDllRegisterServer2(FALSE)
// (the library's functions carry their own names, so that they never clash with the exports).

#include <atomic>

#include "platform/com_runtime.h"
#include "platform/setup.h"
#include "platform/unknown.h"
#include "platform/win32.h"

// Creates an object of a template's class: the new object with no reference taken, or null. On
// failure it stores the code through `result`, which the caller has set to S_OK.
using LPFNNewCOMObject = CUnknown*(CALLBACK*)(LPUNKNOWN outer, HRESULT* result);
// Called with TRUE on process attach and FALSE on detach.
using LPFNInitRoutine = void(CALLBACK*)(BOOL loading, const CLSID* clsid);

// One class that the module serves. Brace-initialised, fields in this order.
class CFactoryTemplate {
  public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;                       // may be null
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;  // may be null: not registered with the mapper

    BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid ? TRUE : FALSE; }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* result) const {
        return m_lpfnNew(outer, result);
    }
};

// Defined by the module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// Recorded on process attach: the module's handle and the platform identifier.
extern HINSTANCE g_hInst;
extern DWORD g_amPlatform;

// The class object of one template. It counts as a live library object while it exists.
class CClassFactory : public IClassFactory, public CBaseObject {
  public:
    explicit CClassFactory(const CFactoryTemplate* factoryTemplate);

    // IUnknown and IClassFactory; E_NOINTERFACE (with *ppv cleared) otherwise.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // E_POINTER for a null `ppv`; with an `outer`, E_NOINTERFACE for any `riid` but IUnknown,
    // before anything is created. Otherwise runs the template's creation function: its failure
    // (or E_OUTOFMEMORY when it gives no object and no code), or, for an object, the result of
    // the object's NonDelegatingQueryInterface for `riid` under a reference that is dropped
    // again, so a failed lookup destroys the object at once. *ppv is null on every failure.
    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
    // Adds one server lock for nonzero `lock`, takes one away for zero; the count never goes
    // below zero (an unlock with no lock outstanding changes nothing). S_OK.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    // True while any server lock is outstanding.
    static BOOL IsLocked();

  private:
    ~CClassFactory() override = default;

    std::atomic<LONG> m_cRef{0};
    const CFactoryTemplate* const m_pTemplate;
    static std::atomic<LONG> m_cLocked;
};

// Process attach: switches off thread notifications, records the platform identifier and
// `instance`, and calls every template's init routine with TRUE. Detach: the init routines with
// FALSE. Other reasons: nothing. Always TRUE.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);

// E_NOINTERFACE for `riid` other than IUnknown or IClassFactory (tested first);
// CLASS_E_CLASSNOTAVAILABLE for a class without a template; E_POINTER for a null `ppv`;
// E_OUTOFMEMORY when no factory can be made; else S_OK with a factory holding one reference.
// *ppv (when `ppv` is not null) is null after every failure.
HRESULT AMovieDllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// S_FALSE while a server lock is held or any library object (filter, pin, class factory) lives;
// otherwise S_OK.
HRESULT AMovieDllCanUnloadNow();

// Registration (TRUE) or unregistration (FALSE) of every template.
//
// Registration: the class key HKEY_CLASSES_ROOT\CLSID\{clsid} with the template's name as default
// value, its InprocServer32 key with the module's absolute file name and ThreadingModel "Both";
// then, for each template with a setup record, the filter-mapper entry (unregistered first, then
// registered with the record's merit and pins). A registry failure ends it at once with
// 0x80070000 plus the low 16 bits of the code; the mapper's failures come back as it gives them,
// except 0x80070002, which counts as success. Nothing is rolled back.
//
// Unregistration: the mapper entry first (0x80070002 counts as success), then, only if that went
// well, the class key with everything below it, depth first; a key that cannot be opened or
// deleted is left, without a report.
//
// Both first get the module's file name from g_hInst: HRESULT_FROM_WIN32 of the error when it
// cannot be had, is longer than MAX_PATH - 1 bytes or is not valid UTF-8. E_OUTOFMEMORY when
// memory runs out; no exception leaves either.
HRESULT AMovieDllRegisterServer2(BOOL doRegister);

// No loader reports process attach and detach on Linux. A module expands this once, at namespace
// scope after its DllMain, followed by a semicolon: DllMain then gets DLL_PROCESS_ATTACH from a
// load-time constructor and DLL_PROCESS_DETACH from the matching destructor, each with the
// module's handle (the image that holds DllMain). The functions are internal to the module.
#define KORVO_EMULATE_PROCESS_ATTACH()                                     \
    namespace {                                                            \
    HINSTANCE KorvoThisModule() {                                          \
        return ModuleFromAddress(reinterpret_cast<const void*>(&DllMain)); \
    }                                                                      \
    __attribute__((constructor)) void KorvoOnLoad() {                      \
        DllMain(KorvoThisModule(), DLL_PROCESS_ATTACH, nullptr);           \
    }                                                                      \
    __attribute__((destructor)) void KorvoOnUnload() {                     \
        DllMain(KorvoThisModule(), DLL_PROCESS_DETACH, nullptr);           \
    }                                                                      \
    }                                                                      \
    static_assert(true, "")

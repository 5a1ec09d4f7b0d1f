#include "platform/module_support.h"

#include <cwchar>
#include <new>
#include <string>

#include "platform/filter_mapper.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/registry_store.h"

HINSTANCE g_hInst = nullptr;
DWORD g_amPlatform = 0;

std::atomic<LONG> CClassFactory::m_cLocked{0};

namespace {

constexpr HRESULT kNotFound = MakeHresult(0x80070002u);

// 0x80070000 plus the low 16 bits of a registry error.
HRESULT FromRegistry(LONG status) {
    return MakeHresult(0x80070000u | (static_cast<std::uint32_t>(status) & 0xFFFFu));
}

std::wstring ClassKeyPath(REFCLSID clsid) {
    WCHAR guid[kGuidStringLength + 1];
    StringFromGUID2(clsid, guid, kGuidStringLength + 1);
    WCHAR path[64];
    std::swprintf(path, 64, L"CLSID\\%ls", guid);
    return path;
}

LONG SetString(HKEY key, LPCWSTR name, LPCWSTR text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR)));
}

// The module's file name as a wide string.
HRESULT ModuleFileName(std::wstring* name) {
    char narrow[MAX_PATH];
    const DWORD length = GetModuleFileNameA(g_hInst, narrow, MAX_PATH);
    if (length == 0) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    // A name that filled the buffer was cut short: registering it would name another file.
    if (length >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    WCHAR wide[MAX_PATH];
    // The store keeps UTF-8; a name that is not UTF-8 could not be found again.
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow, -1, wide, MAX_PATH) == 0) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    *name = wide;
    return S_OK;
}

// The class key and its InprocServer32 key, as registration writes them.
HRESULT RegisterServer(const CFactoryTemplate& entry, const std::wstring& fileName) {
    HKEY classKey = nullptr;
    LONG status =
        RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKeyPath(*entry.m_ClsID).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, &classKey, nullptr);
    if (status != ERROR_SUCCESS) {
        return FromRegistry(status);
    }
    status = SetString(classKey, nullptr, entry.m_Name);
    if (status != ERROR_SUCCESS) {
        RegCloseKey(classKey);
        return FromRegistry(status);
    }
    HKEY serverKey = nullptr;
    status = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             MAXIMUM_ALLOWED, nullptr, &serverKey, nullptr);
    if (status == ERROR_SUCCESS) {
        status = SetString(serverKey, nullptr, fileName.c_str());
        if (status == ERROR_SUCCESS) {
            status = SetString(serverKey, L"ThreadingModel", L"Both");
        }
        RegCloseKey(serverKey);
    }
    RegCloseKey(classKey);
    return status == ERROR_SUCCESS ? S_OK : FromRegistry(status);
}

// Deletes `name` below `parent` with everything under it, depth first. The result says whether
// the key is gone; a subkey that stays ends the walk instead of being offered again forever.
bool EliminateSubKey(HKEY parent, LPCWSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, MAXIMUM_ALLOWED, &key) != ERROR_SUCCESS) {
        return false;
    }
    while (true) {
        WCHAR child[MAX_PATH];
        DWORD length = MAX_PATH;
        if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        if (!EliminateSubKey(key, child)) {
            break;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name) == ERROR_SUCCESS;
}

// The platform's filter mapper: the newer interface, else the older one.
struct Mapper {
    IFilterMapper2* mapper2 = nullptr;
    IFilterMapper* mapper1 = nullptr;

    HRESULT Create() {
        HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFilterMapper2, reinterpret_cast<void**>(&mapper2));
        if (FAILED(hr)) {
            mapper2 = nullptr;
            hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper, reinterpret_cast<void**>(&mapper1));
            if (FAILED(hr)) {
                mapper1 = nullptr;
            }
        }
        return hr;
    }
    HRESULT Unregister(const AMOVIESETUP_FILTER& setup) {
        return mapper2 != nullptr ? mapper2->UnregisterFilter(nullptr, nullptr, *setup.clsID)
                                  : mapper1->UnregisterFilter(*setup.clsID);
    }
    // Unregisters first, ignoring that result, then registers afresh.
    HRESULT Register(const AMOVIESETUP_FILTER& setup) {
        Unregister(setup);
        if (mapper2 != nullptr) {
            REGFILTER2 info{};
            info.dwVersion = 1;
            info.dwMerit = setup.dwMerit;
            info.cPins = setup.nPins;
            info.rgPins = setup.lpPin;
            return mapper2->RegisterFilter(*setup.clsID, setup.strName, nullptr, nullptr, nullptr,
                                           &info);
        }
        return mapper1->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
    }
    void Release() {
        if (mapper2 != nullptr) {
            mapper2->Release();
        }
        if (mapper1 != nullptr) {
            mapper1->Release();
        }
    }
};

// Steps shared by registration and unregistration: the mapper entries of every setup record.
HRESULT UpdateMapper(BOOL doRegister) {
    Mapper mapper;
    HRESULT hr = mapper.Create();
    if (FAILED(hr)) {
        return hr;
    }
    for (int i = 0; i < g_cTemplates; ++i) {
        const AMOVIESETUP_FILTER* setup = g_Templates[i].m_pAMovieSetup_Filter;
        if (setup == nullptr) {
            continue;
        }
        hr = doRegister ? mapper.Register(*setup) : mapper.Unregister(*setup);
        if (hr == kNotFound) {
            hr = S_OK;
        }
        if (FAILED(hr)) {
            break;
        }
    }
    mapper.Release();
    return hr;
}

}  // namespace

// ---- CClassFactory --------------------------------------------------------------------------

CClassFactory::CClassFactory(const CFactoryTemplate* factoryTemplate)
    : CBaseObject(L"Class Factory"), m_pTemplate(factoryTemplate) {}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CClassFactory::Release() {
    const LONG remaining = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        delete this;
    }
    return static_cast<ULONG>(remaining);
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // An aggregate may ask only for the inner object's own unknown.
    if (outer != nullptr && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->CreateInstance(outer, &hr);
    if (object == nullptr) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        m_cLocked.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }
    // An unlock without its lock is ignored: below zero, the next lock would count for nothing
    // and the module could be unloaded under its holder.
    LONG count = m_cLocked.load(std::memory_order_acquire);
    while (count > 0 &&
           !m_cLocked.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
    return S_OK;
}

BOOL CClassFactory::IsLocked() {
    return m_cLocked.load(std::memory_order_acquire) > 0;
}

// ---- Module entry points --------------------------------------------------------------------

BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: {
            DisableThreadLibraryCalls(instance);
            OSVERSIONINFOA version{};
            version.dwOSVersionInfoSize = sizeof(version);
            if (GetVersionExA(&version)) {
                g_amPlatform = version.dwPlatformId;
            }
            g_hInst = instance;
            for (int i = 0; i < g_cTemplates; ++i) {
                if (g_Templates[i].m_lpfnInit != nullptr) {
                    g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
                }
            }
            break;
        }
        case DLL_PROCESS_DETACH:
            for (int i = 0; i < g_cTemplates; ++i) {
                if (g_Templates[i].m_lpfnInit != nullptr) {
                    g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
                }
            }
            break;
        default:
            break;
    }
    return TRUE;
}

HRESULT AMovieDllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    // COM callers may test the pointer instead of the result: no failure leaves their value.
    if (ppv != nullptr) {
        *ppv = nullptr;
    }
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(clsid)) {
            continue;
        }
        if (ppv == nullptr) {
            return E_POINTER;
        }
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        *ppv = factory;
        if (factory == nullptr) {
            return E_OUTOFMEMORY;
        }
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AMovieDllCanUnloadNow() {
    return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

namespace {

HRESULT RegisterOrUnregister(BOOL doRegister) {
    std::wstring fileName;
    HRESULT hr = ModuleFileName(&fileName);
    if (FAILED(hr)) {
        return hr;
    }
    if (doRegister) {
        for (int i = 0; i < g_cTemplates; ++i) {
            hr = RegisterServer(g_Templates[i], fileName);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    CoInitialize(nullptr);
    hr = UpdateMapper(doRegister);
    CoFreeUnusedLibraries();
    CoUninitialize();
    if (!doRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) {
            EliminateSubKey(HKEY_CLASSES_ROOT, ClassKeyPath(*g_Templates[i].m_ClsID).c_str());
        }
        hr = S_OK;
    }
    return hr;
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL doRegister) {
    // An export must not let an exception reach its caller; only allocations can throw here.
    try {
        // One transaction on the store: between the class key and the mapper entry no other
        // process reads or changes it, so a registration and an unregistration running at once
        // each take effect whole, one after the other.
        const korvo::registry::StoreLock transaction(korvo::registry::StorePath());
        return RegisterOrUnregister(doRegister);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// A module on the library's module support with four templates, for the paths that the splitter's
// one template never takes: creation functions that give no object or a failed one, templates
// without a setup record, and an init routine. The init routine appends "<loading> <name>" lines
// to the file named by $KORVO_PROBE_LOG.

#include <cstdio>
#include <cstdlib>

#include "platform/module_support.h"

namespace {

constexpr CLSID kGood = {0x7A0C1D52, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr CLSID kNoObject = {0x7A0C1D52, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr CLSID kCoded = {0x7A0C1D52, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr CLSID kFailed = {0x7A0C1D52, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};

class CProbe : public CUnknown, public IPersist {
  public:
    explicit CProbe(LPUNKNOWN outer) : CUnknown(L"probe", outer) {}
    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv != nullptr && riid == IID_IPersist) {
            return GetInterface(static_cast<IPersist*>(this), ppv);
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
        *clsid = kGood;
        return S_OK;
    }
};

CUnknown* CALLBACK CreateGood(LPUNKNOWN outer, HRESULT*) {
    return new CProbe(outer);
}
CUnknown* CALLBACK CreateNothing(LPUNKNOWN, HRESULT*) {
    return nullptr;
}
CUnknown* CALLBACK CreateNothingCoded(LPUNKNOWN, HRESULT* result) {
    *result = E_ACCESSDENIED;
    return nullptr;
}
CUnknown* CALLBACK CreateFailed(LPUNKNOWN outer, HRESULT* result) {
    *result = E_FAIL;
    return new CProbe(outer);
}

void CALLBACK Init(BOOL loading, const CLSID* clsid) {
    const char* log = std::getenv("KORVO_PROBE_LOG");
    if (log == nullptr) {
        return;
    }
    if (FILE* file = std::fopen(log, "a")) {
        std::fprintf(file, "%d %s\n", loading, *clsid == kGood ? "good" : "other");
        std::fclose(file);
    }
}

const AMOVIESETUP_FILTER kGoodSetup = {&kGood, L"Probe Good", MERIT_NORMAL, 0, nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Probe Good", &kGood, CreateGood, Init, &kGoodSetup},
    {L"Probe No Object", &kNoObject, CreateNothing, nullptr, nullptr},
    {L"Probe Coded", &kCoded, CreateNothingCoded, nullptr, nullptr},
    {L"Probe Failed", &kFailed, CreateFailed, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return AMovieDllGetClassObject(clsid, riid, ppv);
}
HRESULT DllCanUnloadNow() {
    return AMovieDllCanUnloadNow();
}
HRESULT DllRegisterServer() {
    return AMovieDllRegisterServer2(TRUE);
}
HRESULT DllUnregisterServer() {
    return AMovieDllRegisterServer2(FALSE);
}
}

KORVO_EMULATE_PROCESS_ATTACH();

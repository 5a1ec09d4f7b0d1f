#include "module/module_entry.h"

#include "filter/splitter_control.h"
#include "filter/splitter_filter.h"
#include "platform/module_support.h"

#define KORVO_EXPORT __attribute__((visibility("default")))

namespace {

const AMOVIESETUP_FILTER kSetupFilter = {
    &CLSID_KorvoSplitter,  // class identifier
    L"Korvo Splitter",     // name
    MERIT_DO_NOT_USE,      // merit 0x00200000
    0,                     // pins
    nullptr,               // pin table
};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"Korvo Splitter", &CLSID_KorvoSplitter, CSplitterFilter::CreateInstance, nullptr,
     &kSetupFilter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {

KORVO_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}

KORVO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return AMovieDllGetClassObject(clsid, riid, ppv);
}

KORVO_EXPORT HRESULT DllCanUnloadNow() {
    return AMovieDllCanUnloadNow();
}

KORVO_EXPORT HRESULT DllRegisterServer() {
    return AMovieDllRegisterServer2(TRUE);
}

KORVO_EXPORT HRESULT DllUnregisterServer() {
    return AMovieDllRegisterServer2(FALSE);
}

}  // extern "C"

// Process attach and detach, as the loader of an in-process server would report them. The entry
// point touches only constant-initialised state, so it may run before other initialisers.
KORVO_EMULATE_PROCESS_ATTACH();

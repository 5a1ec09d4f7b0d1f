#pragma once
// The five exports of libkorvo_splitter.so, with C linkage. The module serves one class, the
// Korvo Splitter filter {06D96276-112C-49B6-BDC7-8668A3001FEF}, and registers it by class
// identifier, name and merit MERIT_DO_NOT_USE (0x00200000), without pins.
//
//   DllMain              process attach/detach (called by the module's load-time constructor
//                        and unload-time destructor with this module's handle); always TRUE
//   DllGetClassObject    the class factory: S_OK, E_NOINTERFACE, CLASS_E_CLASSNOTAVAILABLE,
//                        E_OUTOFMEMORY
//   DllCanUnloadNow      S_OK when no filter, pin, class factory or server lock is alive
//   DllRegisterServer    class key, InprocServer32 (this file, ThreadingModel "Both"), mapper
//   DllUnregisterServer  mapper entry, then the class key tree

#include "platform/win32.h"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}

#include "host/graph/graph_support.h"

#include <cstdio>

#include "platform/com_runtime.h"

namespace korvo::host {

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION wanted) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) {
        return nullptr;
    }
    IPin* found = nullptr;
    IPin* pin = nullptr;
    ULONG fetched = 0;
    while (found == nullptr && pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION direction;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == wanted) {
            found = pin;
        } else {
            pin->Release();
        }
    }
    pins->Release();
    return found;  // with the reference the enumerator gave
}

std::string HresultHex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

ComScope::ComScope() {
    CoInitialize(nullptr);
}

ComScope::~ComScope() {
    CoFreeUnusedLibraries();
    CoUninitialize();
}

}  // namespace korvo::host

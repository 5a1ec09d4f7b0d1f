#pragma once
// Small pieces that the graph drivers share (graph_job, ensemble_job).

#include <string>

#include "platform/dshow_interfaces.h"

namespace korvo::host {

template <typename T>
void SafeRelease(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// The filter's first pin of direction `wanted`, with a reference; null when it has none.
IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION wanted);

// "0x8000FFFF" for messages.
std::string HresultHex(HRESULT hr);

// COM for the life of a graph run; unused module libraries go when it ends.
class ComScope {
  public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

}  // namespace korvo::host

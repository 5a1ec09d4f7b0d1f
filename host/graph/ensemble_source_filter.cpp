#include "host/graph/ensemble_source_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "filter/splitter_control.h"
#include "host/graph/super_frame_pin.h"
#include "platform/dshow_types.h"
#include "platform/media_type.h"

namespace korvo::host {

CSuperFrameStreamPin::CSuperFrameStreamPin(CEnsembleSourceFilter* filter, LPCWSTR name,
                                           korvo::input::SuperFrameSource* source,
                                           FrameRing::Consumer* queue, HRESULT* result)
    : CSuperFrameOutputPin(filter, name, &accessUnits, result), source(source), queue(queue) {}

HRESULT CSuperFrameStreamPin::NextFrame(Frame* frame) {
    korvo::input::SuperFrameStats stats;
    const auto result = source->Next(&frame->bytes, &stats);
    if (result == korvo::input::ReadResult::kEnd) {
        return S_FALSE;
    }
    if (result == korvo::input::ReadResult::kError) {
        if (!StopRequested()) {
            readFailed.store(true, std::memory_order_release);
        }
        return E_FAIL;
    }
    // The position in the stream's time goes with the lengths, for the gaps
    // (host/jobs/time_line.h).
    frame->position = positions.Next(stats);
    return S_OK;
}

void CSuperFrameStreamPin::OnStopRequested() {
    if (queue != nullptr) {
        queue->Cancel();
    }
}

void CSuperFrameStreamPin::OnDeliveryRefused(HRESULT /*hr*/) {
    // A graph stops downstream first, so this is how most stops reach a pin: the queue stays,
    // for the next run (see Refused).
    refused.store(true, std::memory_order_release);
    finished.store(true, std::memory_order_release);
}

void CSuperFrameStreamPin::OnEndOfStream(HRESULT /*hr*/) {
    finished.store(true, std::memory_order_release);
    if (queue != nullptr) {
        queue->Close();  // at its end anyway; the reader need not wait for it
    }
}

void CSuperFrameStreamPin::Leave() {
    if (queue != nullptr) {
        queue->Close();
    }
}

HRESULT CSuperFrameStreamPin::Active() {
    finished.store(false, std::memory_order_release);
    refused.store(false, std::memory_order_release);
    if (queue != nullptr) {
        queue->Resume();
    }
    return CSuperFrameOutputPin::Active();
}

bool CSuperFrameStreamPin::SeekToStart() {
    if (!IsStopped() || !source->Rewind()) {
        return false;
    }
    ResetDelivered();
    positions.Reset();
    return true;
}

CEnsembleSourceFilter::CEnsembleSourceFilter()
    : CSource(L"korvo ensemble source", nullptr, CLSID_KorvoEnsembleSource) {}

CEnsembleSourceFilter* CEnsembleSourceFilter::Create(const std::vector<Stream>& streams) {
    auto* filter = new (std::nothrow) CEnsembleSourceFilter();
    if (filter == nullptr) {
        return nullptr;
    }
    filter->AddRef();
    for (std::size_t i = 0; i < streams.size(); ++i) {
        HRESULT hr = S_OK;
        const std::wstring name = L"Out " + std::to_wstring(i + 1);
        // Each pin adds itself to the filter, which owns it from then on.
        auto* pin = new (std::nothrow)
            CSuperFrameStreamPin(filter, name.c_str(), streams[i].source, streams[i].queue, &hr);
        if (pin == nullptr || FAILED(hr)) {
            filter->Release();
            return nullptr;
        }
        filter->pins.push_back(pin);
    }
    return filter;
}

bool CEnsembleSourceFilter::SeekToStart() {
    return std::all_of(pins.begin(), pins.end(),
                       [](CSuperFrameStreamPin* pin) { return pin->SeekToStart(); });
}

}  // namespace korvo::host

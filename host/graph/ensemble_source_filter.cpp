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

CSuperFrameStreamPin::CSuperFrameStreamPin(CEnsembleSourceFilter* filter, LPCWSTR name,
                                           korvo::input::SuperFrameSource* source,
                                           ShareQueue* queue, HRESULT* result)
    : CSourceStream(L"super-frame stream", result, filter, name), source(source), queue(queue) {}

HRESULT CSuperFrameStreamPin::GetMediaType(int position, CMediaType* mt) {
    return SuperFrameMediaType(position, mt);
}

HRESULT CSuperFrameStreamPin::DecideBufferSize(IMemAllocator* allocator,
                                               ALLOCATOR_PROPERTIES* request) {
    return DecideSuperFrameBuffers(allocator, request);
}

HRESULT CSuperFrameStreamPin::FillBuffer(IMediaSample* sample) {
    std::span<const std::uint8_t> frame;
    korvo::input::SuperFrameStats stats;
    const auto result = source->Next(&frame, &stats);
    if (result == korvo::input::ReadResult::kEnd) {
        return S_FALSE;
    }
    if (result == korvo::input::ReadResult::kError) {
        if (!stopping.load(std::memory_order_acquire)) {
            readFailed.store(true, std::memory_order_release);
        }
        return E_FAIL;
    }
    BYTE* buffer = nullptr;
    if (FAILED(sample->GetPointer(&buffer)) || buffer == nullptr ||
        static_cast<LONG>(frame.size()) > sample->GetSize()) {
        return E_FAIL;
    }
    std::memcpy(buffer, frame.data(), frame.size());
    sample->SetActualDataLength(static_cast<LONG>(frame.size()));
    sample->SetTime(nullptr, nullptr);
    sample->SetSyncPoint(TRUE);
    // The position in the stream's time goes with the lengths, for the gaps
    // (host/jobs/time_line.h).
    if (!StampSample(sample,
                     accessUnits.Record(ReadAccessUnitLengths(frame), positions.Next(stats)))) {
        return E_FAIL;
    }
    delivered.fetch_add(1, std::memory_order_acq_rel);
    return S_OK;
}

HRESULT CSuperFrameStreamPin::DoBufferProcessingLoop() {
    HRESULT hr = S_OK;
    while (!stopping.load(std::memory_order_acquire)) {
        IMediaSample* sample = nullptr;
        hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) {
            return hr;  // decommitted: a stop is on its way
        }
        hr = FillBuffer(sample);
        if (hr == S_OK) {
            hr = Deliver(sample);
            sample->Release();
            if (hr == S_OK) {
                continue;
            }
            // Refused downstream. A graph stops downstream first, so this is how most stops
            // reach a pin: the queue stays, for the next run (see Refused).
            refused.store(true, std::memory_order_release);
            finished.store(true, std::memory_order_release);
            return hr;
        }
        sample->Release();
        if (stopping.load(std::memory_order_acquire)) {
            return S_OK;  // the stop cut the wait for shares short: no end, no error
        }
        if (FAILED(hr)) {
            m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        }
        DeliverEndOfStream();
        finished.store(true, std::memory_order_release);
        if (queue != nullptr) {
            queue->Close();  // at its end anyway; the reader need not wait for it
        }
        return hr;
    }
    return hr;
}

void CSuperFrameStreamPin::Leave() {
    if (queue != nullptr) {
        queue->Close();
    }
}

HRESULT CSuperFrameStreamPin::Active() {
    stopping.store(false, std::memory_order_release);
    finished.store(false, std::memory_order_release);
    refused.store(false, std::memory_order_release);
    if (queue != nullptr) {
        queue->Resume();
    }
    return CSourceStream::Active();
}

HRESULT CSuperFrameStreamPin::Inactive() {
    stopping.store(true, std::memory_order_release);
    if (queue != nullptr) {
        queue->Cancel();
    }
    return CSourceStream::Inactive();
}

bool CSuperFrameStreamPin::SeekToStart() {
    if (!IsStopped() || !source->Rewind()) {
        return false;
    }
    delivered.store(0, std::memory_order_release);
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

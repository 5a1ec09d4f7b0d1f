#include "host/graph/super_frame_source_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "filter/splitter_control.h"
#include "host/graph/super_frame_pin.h"
#include "host/jobs/stop_signal.h"
#include "platform/dshow_types.h"
#include "platform/media_type.h"

class CSuperFrameSourceFilter::Stream : public CSourceStream {
  public:
    Stream(CSuperFrameSourceFilter* filter, HRESULT* result)
        : CSourceStream(L"super-frame stream", result, filter, L"Out"), owner(filter) {}

    HRESULT GetMediaType(int position, CMediaType* mt) override {
        return SuperFrameMediaType(position, mt);
    }

    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
        return DecideSuperFrameBuffers(allocator, request);
    }

    HRESULT OnThreadCreate() override {
        // The stop signals come here, so that a read of a stalled pipe returns (see RunGraph).
        AcceptStopSignalsOnThisThread();
        return S_OK;
    }

    HRESULT FillBuffer(IMediaSample* sample) override {
        if (owner->mode == Mode::kChangeCapture) {
            // The held super frame once, for the splitter to capture from, then end of stream.
            if (owner->heldDelivered) {
                return S_FALSE;
            }
            owner->heldDelivered = true;
            return Deliver(sample, owner->held, owner->heldPosition, owner->heldAfterLoss);
        }
        std::span<const std::uint8_t> frame;
        korvo::input::SuperFrameStats stats;
        const auto result = owner->source->Next(&frame, &stats);
        const auto progress = owner->source->Progress();
        owner->consumed.store(progress.consumedBytes, std::memory_order_release);
        owner->total.store(progress.totalBytes, std::memory_order_release);
        if (result == korvo::input::ReadResult::kEnd) {
            return S_FALSE;
        }
        if (result == korvo::input::ReadResult::kError) {
            owner->readFailed.store(true, std::memory_order_release);
            return E_FAIL;
        }
        const std::int64_t position = owner->positions.Next(stats);
        const bool afterLoss = owner->losses.LostSince(owner->source->Totals());
        if (owner->mode == Mode::kOutput && owner->formats.Changes(frame, stats)) {
            // Not for the splitter's output as it is connected: the stream ends here, and the
            // host captures from this super frame and reconnects (RunGraph).
            owner->held.assign(frame.begin(), frame.end());
            owner->heldPosition = position;
            owner->heldAfterLoss = afterLoss;
            owner->changePending.store(true, std::memory_order_release);
            return S_FALSE;
        }
        return Deliver(sample, frame, position, afterLoss);
    }

  private:
    HRESULT Deliver(IMediaSample* sample, std::span<const std::uint8_t> frame,
                    std::int64_t position, bool afterLoss) {
        BYTE* buffer = nullptr;
        if (FAILED(sample->GetPointer(&buffer)) || buffer == nullptr ||
            static_cast<LONG>(frame.size()) > sample->GetSize()) {
            return E_FAIL;
        }
        std::memcpy(buffer, frame.data(), frame.size());
        sample->SetActualDataLength(static_cast<LONG>(frame.size()));
        sample->SetTime(nullptr, nullptr);
        sample->SetSyncPoint(TRUE);
        AccessUnitLengths lengths = ReadAccessUnitLengths(frame);
        lengths.afterLoss = afterLoss;
        if (!StampSample(sample, owner->accessUnits.Record(lengths, position))) {
            return E_FAIL;
        }
        owner->delivered.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }

    CSuperFrameSourceFilter* const owner;
};

CSuperFrameSourceFilter::CSuperFrameSourceFilter(korvo::input::SuperFrameSource* source)
    : CSource(L"korvo super-frame source", nullptr, CLSID_KorvoSuperFrameSource), source(source) {}

CSuperFrameSourceFilter* CSuperFrameSourceFilter::Create(korvo::input::SuperFrameSource* source) {
    auto* filter = new (std::nothrow) CSuperFrameSourceFilter(source);
    if (filter == nullptr) {
        return nullptr;
    }
    filter->AddRef();
    HRESULT hr = S_OK;
    // The stream adds itself to the filter, which owns it from then on.
    filter->stream = new (std::nothrow) Stream(filter, &hr);
    if (filter->stream == nullptr || FAILED(hr)) {
        filter->Release();
        return nullptr;
    }
    return filter;
}

IPin* CSuperFrameSourceFilter::OutputPin() {
    return stream;
}

bool CSuperFrameSourceFilter::SeekToStart(bool watchFormats) {
    if (!IsStopped() || !source->Rewind()) {
        return false;
    }
    delivered.store(0, std::memory_order_release);
    losses.Reset();
    positions.Reset();
    formats.Reset();
    mode = watchFormats ? Mode::kOutput : Mode::kStream;
    changePending.store(false, std::memory_order_release);
    return true;
}

bool CSuperFrameSourceFilter::BeginChangeCapture() {
    if (!IsStopped() || !changePending.load(std::memory_order_acquire)) {
        return false;
    }
    mode = Mode::kChangeCapture;
    heldDelivered = false;
    return true;
}

bool CSuperFrameSourceFilter::ResumeAfterChange() {
    if (!IsStopped() || mode != Mode::kChangeCapture) {
        return false;
    }
    mode = Mode::kOutput;
    changePending.store(false, std::memory_order_release);
    return true;
}

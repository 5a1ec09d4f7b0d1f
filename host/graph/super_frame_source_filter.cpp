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

namespace korvo::host {

class CSuperFrameSourceFilter::Stream : public CSuperFrameOutputPin {
  public:
    Stream(CSuperFrameSourceFilter* filter, HRESULT* result)
        : CSuperFrameOutputPin(filter, L"Out", &filter->accessUnits, result), owner(filter) {}

    HRESULT OnThreadCreate() override {
        // The stop signals come here, so that a read of a stalled pipe returns (see RunGraph).
        AcceptStopSignalsOnThisThread();
        return S_OK;
    }

    using CSuperFrameOutputPin::ResetDelivered;

  private:
    HRESULT NextFrame(Frame* frame) override {
        if (owner->mode == Mode::kChangeCapture) {
            // The held super frame once, for the splitter to capture from, then end of stream.
            if (owner->heldDelivered) {
                return S_FALSE;
            }
            owner->heldDelivered = true;
            *frame = {owner->held, owner->heldPosition, owner->heldAfterLoss};
            return S_OK;
        }
        korvo::input::SuperFrameStats stats;
        const auto result = owner->source->Next(&frame->bytes, &stats);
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
        frame->position = owner->positions.Next(stats);
        frame->afterLoss = owner->losses.LostSince(owner->source->Totals());
        if (owner->mode == Mode::kOutput && owner->formats.Changes(frame->bytes, stats)) {
            // Not for the splitter's output as it is connected: the stream ends here, and the
            // host captures from this super frame and reconnects (RunGraph).
            owner->held.assign(frame->bytes.begin(), frame->bytes.end());
            owner->heldPosition = frame->position;
            owner->heldAfterLoss = frame->afterLoss;
            owner->changePending.store(true, std::memory_order_release);
            return S_FALSE;
        }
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

std::int64_t CSuperFrameSourceFilter::Delivered() const {
    return stream->Delivered();
}

bool CSuperFrameSourceFilter::SeekToStart(bool watchFormats) {
    if (!IsStopped() || !source->Rewind()) {
        return false;
    }
    stream->ResetDelivered();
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

}  // namespace korvo::host

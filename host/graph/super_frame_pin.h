#pragma once
// What every source pin that hands super frames to the splitter shares: its one media type, its
// allocator request and the stamp that lets a sink find a sample's access-unit lengths.
//
//   media type: MEDIATYPE_Stream / MEDIASUBTYPE_AudioSuperFrame / FORMAT_None, variable size
//   buffers:    at least 4 of 110 * 24 bytes (a super frame at 192 kbit/s), a few to read ahead
//   stamp:      AM_SAMPLE2_PROPERTIES::dwTypeSpecificFlags, which InitializeOutputSample copies
//               to the splitter's output sample and the splitter never overwrites

#include <atomic>
#include <cstdint>
#include <span>

#include "host/feed/access_unit_ring.h"
#include "platform/dshow_interfaces.h"
#include "platform/media_type.h"
#include "platform/source_filter.h"

namespace korvo::host {

// The pin's media type at `position`: the one type at 0, VFW_S_NO_MORE_ITEMS after it,
// E_INVALIDARG below 0.
HRESULT SuperFrameMediaType(int position, CMediaType* mt);

// Asks `allocator` for the super-frame buffers (more if `request` wants more); E_FAIL when the
// buffers it gives are too small for a super frame.
HRESULT DecideSuperFrameBuffers(IMemAllocator* allocator, const ALLOCATOR_PROPERTIES* request);

// Writes `stamp` into the sample's type-specific flags, the only field of the record it sets.
// False when the sample has no IMediaSample2 or refuses the properties.
bool StampSample(IMediaSample* sample, std::uint32_t stamp);

// The output pin of both source filters: the base's streaming loop, this one media type and
// allocator request, and a FillBuffer that copies the super frame that NextFrame gives into the
// sample (no times, a sync point) and stamps it with its AU lengths, recorded in `ring`. A
// source says what to deliver through NextFrame and, where it needs them, the loop's hooks
// (platform/source_filter.h).
class CSuperFrameOutputPin : public CSourceStream {
  public:
    // `ring` must outlive the pin.
    CSuperFrameOutputPin(CSource* filter, LPCWSTR name, AccessUnitRing* ring, HRESULT* result);

    HRESULT GetMediaType(int position, CMediaType* mt) final;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) final;
    // NextFrame's S_FALSE or failure as it is; E_FAIL for a frame larger than the buffer or a
    // sample that cannot be stamped.
    HRESULT FillBuffer(IMediaSample* sample) final;

    // Super frames delivered since the last ResetDelivered. Any thread.
    std::int64_t Delivered() const { return delivered.load(std::memory_order_acquire); }

  protected:
    struct Frame {
        std::span<const std::uint8_t> bytes;  // a verified super frame, marker 0x00 0xFF
        std::int64_t position = -1;           // in the stream's time (host/jobs/time_line.h)
        bool afterLoss = false;               // the input lost super frames just before it
    };
    // The next super frame, on the streaming thread: S_OK with *frame (its bytes valid until the
    // next call), S_FALSE at the end of the stream, a failure to abort it.
    virtual HRESULT NextFrame(Frame* frame) = 0;

    // While stopped.
    void ResetDelivered() { delivered.store(0, std::memory_order_release); }

  private:
    AccessUnitRing* const ring;
    std::atomic<std::int64_t> delivered{0};
};

}  // namespace korvo::host

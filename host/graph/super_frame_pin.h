#pragma once
// What every source pin that hands super frames to the splitter shares: its one media type, its
// allocator request and the stamp that lets a sink find a sample's access-unit lengths.
//
//   media type: MEDIATYPE_Stream / MEDIASUBTYPE_AudioSuperFrame / FORMAT_None, variable size
//   buffers:    at least 4 of 110 * 24 bytes (a super frame at 192 kbit/s), a few to read ahead
//   stamp:      AM_SAMPLE2_PROPERTIES::dwTypeSpecificFlags, which InitializeOutputSample copies
//               to the splitter's output sample and the splitter never overwrites

#include <cstdint>

#include "platform/dshow_interfaces.h"
#include "platform/media_type.h"

// The pin's media type at `position`: the one type at 0, VFW_S_NO_MORE_ITEMS after it,
// E_INVALIDARG below 0.
HRESULT SuperFrameMediaType(int position, CMediaType* mt);

// Asks `allocator` for the super-frame buffers (more if `request` wants more); E_FAIL when the
// buffers it gives are too small for a super frame.
HRESULT DecideSuperFrameBuffers(IMemAllocator* allocator, const ALLOCATOR_PROPERTIES* request);

// Writes `stamp` into the sample's type-specific flags, the only field of the record it sets.
// False when the sample has no IMediaSample2 or refuses the properties.
bool StampSample(IMediaSample* sample, std::uint32_t stamp);

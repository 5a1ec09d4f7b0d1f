#include "host/graph/super_frame_pin.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "filter/splitter_control.h"
#include "platform/dshow_types.h"

namespace korvo::host {

namespace {

constexpr ALLOCATOR_PROPERTIES kRequest = {4, 110 * 24, 1, 0};

}  // namespace

HRESULT SuperFrameMediaType(int position, CMediaType* mt) {
    if (position < 0) {
        return E_INVALIDARG;
    }
    if (position > 0) {
        return VFW_S_NO_MORE_ITEMS;
    }
    CMediaType type;
    type.SetType(&MEDIATYPE_Stream);
    type.SetSubtype(&MEDIASUBTYPE_AudioSuperFrame);
    type.SetFormatType(&FORMAT_None);
    type.SetVariableSize();
    return mt->Set(type);
}

HRESULT DecideSuperFrameBuffers(IMemAllocator* allocator, const ALLOCATOR_PROPERTIES* request) {
    ALLOCATOR_PROPERTIES wanted = kRequest;
    wanted.cBuffers = std::max(request->cBuffers, kRequest.cBuffers);
    wanted.cbAlign = std::max<LONG>(request->cbAlign, 1);
    wanted.cbPrefix = request->cbPrefix;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(&wanted, &actual);
    if (FAILED(hr)) {
        return hr;
    }
    return actual.cbBuffer < kRequest.cbBuffer ? E_FAIL : S_OK;
}

bool StampSample(IMediaSample* sample, std::uint32_t stamp) {
    void* second = nullptr;
    if (FAILED(sample->QueryInterface(IID_IMediaSample2, &second)) || second == nullptr) {
        return false;
    }
    auto* sample2 = static_cast<IMediaSample2*>(second);
    AM_SAMPLE2_PROPERTIES props{};
    constexpr DWORD kThroughFlags = offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags);
    props.cbData = kThroughFlags;
    props.dwTypeSpecificFlags = stamp;
    const HRESULT hr = sample2->SetProperties(kThroughFlags, reinterpret_cast<const BYTE*>(&props));
    sample2->Release();
    return SUCCEEDED(hr);
}

CSuperFrameOutputPin::CSuperFrameOutputPin(CSource* filter, LPCWSTR name, AccessUnitRing* ring,
                                           HRESULT* result)
    : CSourceStream(L"super-frame stream", result, filter, name), ring(ring) {}

HRESULT CSuperFrameOutputPin::GetMediaType(int position, CMediaType* mt) {
    return SuperFrameMediaType(position, mt);
}

HRESULT CSuperFrameOutputPin::DecideBufferSize(IMemAllocator* allocator,
                                               ALLOCATOR_PROPERTIES* request) {
    return DecideSuperFrameBuffers(allocator, request);
}

HRESULT CSuperFrameOutputPin::FillBuffer(IMediaSample* sample) {
    Frame frame;
    const HRESULT next = NextFrame(&frame);
    if (next != S_OK) {
        return next;
    }
    BYTE* buffer = nullptr;
    if (FAILED(sample->GetPointer(&buffer)) || buffer == nullptr ||
        static_cast<LONG>(frame.bytes.size()) > sample->GetSize()) {
        return E_FAIL;
    }
    std::memcpy(buffer, frame.bytes.data(), frame.bytes.size());
    sample->SetActualDataLength(static_cast<LONG>(frame.bytes.size()));
    sample->SetTime(nullptr, nullptr);
    sample->SetSyncPoint(TRUE);
    AccessUnitLengths lengths = ReadAccessUnitLengths(frame.bytes);
    lengths.afterLoss = frame.afterLoss;
    if (!StampSample(sample, ring->Record(lengths, frame.position))) {
        return E_FAIL;
    }
    delivered.fetch_add(1, std::memory_order_acq_rel);
    return S_OK;
}

}  // namespace korvo::host

#include "host/graph/super_frame_pin.h"

#include <algorithm>
#include <cstddef>

#include "filter/splitter_control.h"
#include "platform/dshow_types.h"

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

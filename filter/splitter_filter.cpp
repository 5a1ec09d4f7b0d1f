#include "filter/splitter_filter.h"

#include <cstring>
#include <new>

#include "platform/win32.h"

namespace {

// ---- Accepted input type --------------------------------------------------------------------
// Only these two fields are compared; the format and sample-size fields may hold anything.

constexpr const GUID& kInputMajorType = MEDIATYPE_Stream;
constexpr const GUID& kInputSubtype = MEDIASUBTYPE_AudioSuperFrame;

// ---- Allocator request ----------------------------------------------------------------------
// Every output buffer holds a whole unitBuffer, so the copy in Receive always fits.

constexpr ALLOCATOR_PROPERTIES kAllocatorRequest = {
    CSplitterFilter::kOutputBufferCount,  // cBuffers
    CSplitterFilter::kOutputBufferSize,   // cbBuffer
    1,                                    // cbAlign
    0,                                    // cbPrefix
};

// ---- Control defaults -----------------------------------------------------------------------

constexpr std::uint8_t kDefaultOutputFormat = 1;
constexpr std::uint8_t kDefaultDumpEnabled = 0;
constexpr LONG kDefaultPayloadEnabled = 1;

// Pacing of the streaming thread, with every lock of the sample held.
constexpr DWORD kEmptySampleSleepMs = 5;
constexpr DWORD kSampleSleepMs = 2;

constexpr HRESULT kControlResult = 1;

}  // namespace

// ---- Creation -------------------------------------------------------------------------------

CUnknown* WINAPI CSplitterFilter::CreateInstance(LPUNKNOWN outer, HRESULT* result) {
    // The parser and its unitBuffer are members, so this one allocation is the whole object.
    auto* filter = new (std::nothrow) CSplitterFilter(outer);
    if (filter == nullptr) {
        if (result != nullptr) {
            *result = E_OUTOFMEMORY;
        }
        return nullptr;
    }
    return filter;
}

CSplitterFilter::CSplitterFilter(LPUNKNOWN outer)
    : CTransformFilter(nullptr, outer, CLSID_KorvoSplitter),
      outputFormat(kDefaultOutputFormat),
      dumpEnabled(kDefaultDumpEnabled),
      payloadEnabled(kDefaultPayloadEnabled) {}

// ---- Overrides, in the base's order ---------------------------------------------------------

HRESULT STDMETHODCALLTYPE CSplitterFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_ISplitterControl) {
        // GetInterface adds the reference through ISplitterControl, which reaches the owner.
        return GetInterface(static_cast<ISplitterControl*>(this), ppv);
    }
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

CSplitterFilter::~CSplitterFilter() {
    // No Receive can run any more; the lock only keeps the helper's contract.
    CAutoLock lock(&dumpLock);
    // A file left open would lose whatever its buffer still holds.
    CloseDumpFile();
}

HRESULT CSplitterFilter::CheckInputType(const CMediaType* mt) {
    if (mt->majortype != kInputMajorType) {
        return E_INVALIDARG;
    }
    return mt->subtype == kInputSubtype ? S_OK : E_INVALIDARG;
}

HRESULT CSplitterFilter::CheckTransform(const CMediaType*, const CMediaType*) {
    return S_OK;
}

HRESULT CSplitterFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
    CAutoLock lock(&streamLock);
    if (m_pInput == nullptr || !m_pInput->IsConnected()) {
        return E_UNEXPECTED;
    }
    // Downstream alignment and prefix wishes are deliberately not honoured: the request is fixed.
    *request = kAllocatorRequest;
    ALLOCATOR_PROPERTIES granted = {};
    const HRESULT hr = allocator->SetProperties(request, &granted);
    if (FAILED(hr)) {
        return hr;
    }
    // Only the size matters: Receive copies up to a whole unitBuffer into one buffer, while
    // fewer buffers merely make the streaming thread wait for one to come back.
    return granted.cbBuffer < kAllocatorRequest.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CSplitterFilter::GetMediaType(int position, CMediaType* mt) {
    // Serialises against Receive, so a capture is seen wholly or not at all.
    CAutoLock lock(&streamLock);
    if (position < 0) {
        return E_INVALIDARG;
    }
    if (position > 1) {
        return VFW_S_NO_MORE_ITEMS;
    }
    const std::uint8_t format = outputFormat.load(std::memory_order_relaxed);
    // The 76-byte block of format 4 does not fit formatArea; it lives here until SetFormat has
    // copied it.
    BYTE extended[kExtendedFormatBlockSize];
    BYTE* block = format == 4 ? extended : formatArea;
    const std::int32_t length = BuildFormatBlock(parser.GetStreamParams(), format, block);

    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    // A type without its format block would describe nothing a decoder can open.
    if (!mt->SetFormat(block, static_cast<ULONG>(length))) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSplitterFilter::StartStreaming() {
    nextStartTime = 0;
    return S_OK;
}

HRESULT CSplitterFilter::StopStreaming() {
    return S_OK;
}

HRESULT CSplitterFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) {
    return S_OK;
}

HRESULT CSplitterFilter::Receive(IMediaSample* sample) {
    CAutoLock lock(&streamLock);

    BYTE* input = nullptr;
    sample->GetPointer(&input);
    const LONG inputLength = sample->GetActualDataLength();
    if (inputLength == 0) {
        Sleep(kEmptySampleSleepMs);
        return S_OK;
    }

    std::int32_t count = 0;
    if (parser.ParseSuperFrame(input, inputLength, &count) == 0) {
        return S_OK;
    }

    IMediaSample* output = nullptr;
    const HRESULT hr = InitializeOutputSample(sample, &output);
    if (FAILED(hr)) {
        return hr;
    }

    BYTE* outputBuffer = nullptr;
    output->GetPointer(&outputBuffer);
    // The parser never produces more than the 2640 bytes every negotiated buffer holds; a buffer
    // that breaks that promise gets nothing rather than an overrun.
    if (count >= 0 && count <= output->GetSize()) {
        const BYTE* units = parser.GetUnitBuffer();
        std::memcpy(outputBuffer, units, static_cast<std::size_t>(count));

        if (dumpEnabled.load(std::memory_order_relaxed) == 1) {
            CAutoLock dump(&dumpLock);
            if (dumpFile != nullptr) {
                std::fwrite(units, 1, static_cast<std::size_t>(count), dumpFile);
            }
        }

        if (payloadEnabled.load(std::memory_order_relaxed) == 1) {
            output->SetActualDataLength(count);
            if (count != 0) {
                REFERENCE_TIME start = nextStartTime;
                output->SetTime(&start, nullptr);
                nextStartTime += kSuperFrameDuration;
            }
        } else {
            // The times stay as copied from the input sample.
            output->SetActualDataLength(0);
        }
        // A downstream refusal must not stop the upstream filter from sending.
        m_pOutput->Deliver(output);
    }

    output->Release();
    Sleep(kSampleSleepMs);
    return S_OK;
}

// ---- ISplitterControl -----------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CSplitterFilter::SetPayloadEnabled(LONG value) {
    payloadEnabled.store(value, std::memory_order_relaxed);
    return kControlResult;
}

HRESULT STDMETHODCALLTYPE CSplitterFilter::RequestHeaderCapture(LONG value) {
    parser.RequestHeaderCapture(static_cast<std::uint8_t>(value & 0xFF));
    return kControlResult;
}

HRESULT STDMETHODCALLTYPE CSplitterFilter::GetHeaderCaptured(LONG* captured) {
    if (captured != nullptr) {
        *captured = parser.GetHeaderCaptured();
    }
    return kControlResult;
}

HRESULT STDMETHODCALLTYPE CSplitterFilter::SetOutputFormat(LONG value) {
    outputFormat.store(static_cast<std::uint8_t>(value & 0xFF), std::memory_order_relaxed);
    return kControlResult;
}

HRESULT STDMETHODCALLTYPE CSplitterFilter::SetDumpEnabled(LONG value) {
    dumpEnabled.store(static_cast<std::uint8_t>(value & 0xFF), std::memory_order_relaxed);
    if (value == 1) {
        CAutoLock lock(&dumpLock);
        // The old file is closed first: its buffered bytes would otherwise land in the file that
        // "wb" has just emptied, and its handle would be lost.
        CloseDumpFile();
        dumpFile = std::fopen(kDumpFileName, "wb");
    } else if (value == 0) {
        CAutoLock lock(&dumpLock);
        CloseDumpFile();
    }
    return kControlResult;
}

// ---- Helpers --------------------------------------------------------------------------------

void CSplitterFilter::CloseDumpFile() {
    if (dumpFile != nullptr) {
        std::fclose(dumpFile);
        dumpFile = nullptr;
    }
}

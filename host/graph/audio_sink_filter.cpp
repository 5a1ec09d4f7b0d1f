#include "host/graph/audio_sink_filter.h"

#include <cstddef>
#include <new>

#include "platform/dshow_types.h"
#include "platform/media_type.h"

namespace korvo::host {

namespace {

// The stamp the source filter put into the sample's type-specific flags; 0 when there is none.
std::uint32_t StampOf(IMediaSample* sample) {
    void* second = nullptr;
    if (FAILED(sample->QueryInterface(IID_IMediaSample2, &second)) || second == nullptr) {
        return 0;
    }
    auto* sample2 = static_cast<IMediaSample2*>(second);
    AM_SAMPLE2_PROPERTIES props{};
    constexpr DWORD kThroughFlags = offsetof(AM_SAMPLE2_PROPERTIES, dwSampleFlags);
    const HRESULT hr = sample2->GetProperties(kThroughFlags, reinterpret_cast<BYTE*>(&props));
    sample2->Release();
    return SUCCEEDED(hr) ? props.dwTypeSpecificFlags : 0;
}

}  // namespace

CAudioSinkFilter::CAudioSinkFilter(OutputSession* output, const AccessUnitRing* accessUnits)
    : CBaseRenderer(CLSID_KorvoAudioSink, L"korvo audio sink", nullptr),
      output(output),
      accessUnits(accessUnits) {}

CAudioSinkFilter* CAudioSinkFilter::Create(OutputSession* output,
                                           const AccessUnitRing* accessUnits) {
    auto* filter = new (std::nothrow) CAudioSinkFilter(output, accessUnits);
    if (filter != nullptr) {
        filter->AddRef();
    }
    return filter;
}

HRESULT CAudioSinkFilter::CheckMediaType(const CMediaType* mt) {
    if (mt == nullptr) {
        return E_POINTER;
    }
    const bool accepted = *mt->Type() == MEDIATYPE_Audio &&
                          *mt->Subtype() == MEDIASUBTYPE_RAW_AAC1 &&
                          *mt->FormatType() == FORMAT_WaveFormatEx && mt->FormatLength() >= 18;
    return accepted ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioSinkFilter::SetMediaType(const CMediaType* mt) {
    CAutoLock lock(&m_csReceive);
    formatBlock.assign(mt->Format(), mt->Format() + mt->FormatLength());
    return S_OK;
}

bool CAudioSinkFilter::BeginOutput() {
    CAutoLock lock(&m_csReceive);
    samples = 0;
    payloadSamples = 0;
    units = 0;
    bytes = 0;
    lostSuperFrames = 0;
    gaps.Reset();
    lastStamp = 0;
    if (!output->Begin(formatBlock)) {
        writeFailed = true;
        return false;
    }
    writing = true;
    return true;
}

void CAudioSinkFilter::HoldNextSample() {
    CAutoLock lock(&m_csReceive);
    holding = true;
    held.valid = false;
}

bool CAudioSinkFilter::ChangeFormat() {
    CAutoLock lock(&m_csReceive);
    holding = false;
    if (writeFailed.load(std::memory_order_acquire)) {
        return false;
    }
    // The writer thread is stopped with the graph: the held sample goes to the session here.
    if (!output->ChangeFormat(formatBlock) ||
        (held.valid && !output->Write(held.bytes, held.startTime, held.hasTime, held.lengths.Span(),
                                      held.lostBefore))) {
        writeFailed = true;
        return false;
    }
    held.valid = false;
    return true;
}

HRESULT CAudioSinkFilter::OnStartStreaming() {
    if (!writing || writeFailed.load(std::memory_order_acquire)) {
        return S_OK;
    }
    const bool started = writer.Start(
        [this](std::span<const std::uint8_t> sample, std::int64_t startTime, bool hasTime,
               std::span<const std::int32_t> unitLengths, std::int64_t lostBefore) {
            return output->Write(sample, startTime, hasTime, unitLengths, lostBefore);
        },
        [this] {
            writeFailed.store(true, std::memory_order_release);
            NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
        },
        [this] { output->SuperFramesLost(); });
    return started ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAudioSinkFilter::OnStopStreaming() {
    writer.Stop();
    return S_OK;
}

HRESULT CAudioSinkFilter::EndOfStream() {
    writer.Drain();
    return CBaseRenderer::EndOfStream();
}

HRESULT CAudioSinkFilter::DoRenderSample(IMediaSample* sample) {
    BYTE* data = nullptr;
    const LONG length = sample->GetActualDataLength();
    if (FAILED(sample->GetPointer(&data)) || length < 0 || (length > 0 && data == nullptr)) {
        return E_POINTER;
    }
    samples.fetch_add(1, std::memory_order_acq_rel);
    if (!writing) {
        return S_OK;
    }
    // Unknown lengths (no stamp, or one no longer held) reach the sink as such; it counts the
    // sample as one it could not split. Without a position the sample leaves no gap.
    const std::uint32_t stamp = StampOf(sample);
    AccessUnitLengths lengths;
    std::int64_t position = -1;
    if (accessUnits != nullptr) {
        accessUnits->Find(stamp, lengths, position);
    }
    const std::int64_t lostBefore = position >= 0 ? gaps.Before(position) : 0;
    lostSuperFrames.store(gaps.Total(), std::memory_order_release);
    if (length > 0) {
        payloadSamples.fetch_add(1, std::memory_order_acq_rel);
        units.fetch_add(lengths.count, std::memory_order_acq_rel);
        bytes.fetch_add(length, std::memory_order_acq_rel);
    }
    output->CountAccepted();
    if (writeFailed.load(std::memory_order_acquire)) {
        return S_OK;
    }
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    const HRESULT timed = sample->GetTime(&start, &stop);
    const bool hasTime = timed == S_OK || timed == VFW_S_NO_STOP_TIME;
    // Stamps count up from 1 per super frame the source delivered, skipping 0 when they wrap.
    const std::uint32_t expected = lastStamp == UINT32_MAX ? 1 : lastStamp + 1;
    const bool lost = lengths.afterLoss || (lastStamp != 0 && stamp != 0 && stamp != expected);
    lastStamp = stamp;
    if (holding) {
        if (lost) {
            writer.Drain();  // the session is the writer's until then
            output->SuperFramesLost();
        }
        held.bytes.assign(data, data + length);
        held.startTime = start;
        held.hasTime = hasTime;
        held.lengths = lengths;
        held.lostBefore = lostBefore;
        held.valid = true;
        return S_OK;
    }
    // The loss is told to the session on the writer thread, in order, just before this sample.
    if (!writer.Push(std::span(data, static_cast<std::size_t>(length)), start, hasTime, lengths,
                     lostBefore, lost)) {
        return S_FALSE;  // the failure was reported by the writer
    }
    return S_OK;
}

}  // namespace korvo::host

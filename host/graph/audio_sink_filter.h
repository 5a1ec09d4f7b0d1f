#pragma once
// CAudioSinkFilter: the renderer at the end of korvo-split's graph. Its input pin ("In") takes the
// splitter's raw-AAC output (MEDIATYPE_Audio / MEDIASUBTYPE_RAW_AAC1 / FORMAT_WaveFormatEx) and
// hands each sample to the run's OutputSession, the same container sinks the --fast driver uses.
//
// Until the host calls BeginOutput (the capture pass) samples are only counted. Afterwards every
// sample goes, with the AU lengths that the source filter recorded under the stamp in its
// type-specific flags and the gap before it (from the position recorded there), to a writer
// thread (SampleWriter): the sink's work overlaps the
// splitter's pacing. A write that fails stops the writing, keeps the error in the session and
// raises EC_ERRORABORT so that the host's wait ends at once. End of stream and a stop wait until
// every queued sample is written, so EC_COMPLETE means the output holds every sample.
//
// Super frames that never reached the sink (the splitter dropped them: a gap in the stamps; the
// source lost them: marked in the record) are told to the session before the next sample, once
// the writer has written everything before them, so the PAD decoder joins nothing across them.
//
// Threads: samples arrive on the source's streaming thread and are written on the writer thread;
// BeginOutput, the session and the counters belong to the host while the graph is stopped (a
// stop waits for the sample in progress and for the writer).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/feed/access_unit_ring.h"
#include "host/jobs/split_job.h"
#include "host/jobs/time_line.h"
#include "host/sinks/sample_writer.h"
#include "platform/renderer.h"

namespace korvo::host {

class CAudioSinkFilter : public CBaseRenderer {
  public:
    // A new filter with one reference, or null without memory. `output` and `accessUnits` (the
    // source filter's record of AU lengths) must outlive the filter.
    static CAudioSinkFilter* Create(OutputSession* output, const AccessUnitRing* accessUnits);

    IPin* InputPin() { return GetPin(0); }

    // While stopped: from now on samples are written, the output opened with the format block of
    // the connected media type. False with the session's error when that fails.
    bool BeginOutput();

    // A change of the audio format (RunGraph), while stopped. HoldNextSample: the next sample,
    // the one of the super frame that begins the new format (the splitter delivers it while its
    // output still has the old type), is kept back, counted but not written. ChangeFormat, after
    // the reconnect: the output changes over to the connected type's format block
    // (OutputSession::ChangeFormat), the held sample, if the splitter passed it, is written into
    // it, and writing goes on. False with the session's error.
    void HoldNextSample();
    bool ChangeFormat();

    // Counts since BeginOutput (before it: of the capture pass, samples only). Read while
    // stopped.
    std::int64_t Samples() const { return samples.load(std::memory_order_acquire); }
    std::int64_t PayloadSamples() const { return payloadSamples.load(std::memory_order_acquire); }
    std::int64_t AccessUnits() const { return units.load(std::memory_order_acquire); }
    std::int64_t Bytes() const { return bytes.load(std::memory_order_acquire); }
    // Super frames of time between the samples (host/jobs/time_line.h).
    std::int64_t LostSuperFrames() const { return lostSuperFrames.load(std::memory_order_acquire); }
    bool WriteFailed() const { return writeFailed.load(std::memory_order_acquire); }

    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT DoRenderSample(IMediaSample* sample) override;
    // Starts the writer thread once BeginOutput has been called; E_OUTOFMEMORY when it cannot.
    HRESULT OnStartStreaming() override;
    // Writes what is queued and ends the writer thread.
    HRESULT OnStopStreaming() override;
    // Writes what is queued, then raises EC_COMPLETE.
    HRESULT EndOfStream() override;

  private:
    CAudioSinkFilter(OutputSession* output, const AccessUnitRing* accessUnits);

    OutputSession* const output;
    const AccessUnitRing* const accessUnits;
    std::vector<std::uint8_t> formatBlock;  // of the connected type; under m_csReceive
    bool writing = false;                   // under m_csReceive (set while stopped)
    bool holding = false;                   // under m_csReceive (set while stopped)
    struct HeldSample {
        bool valid = false;
        std::vector<std::uint8_t> bytes;
        std::int64_t startTime = 0;
        bool hasTime = false;
        AccessUnitLengths lengths;
        std::int64_t lostBefore = 0;
    } held;                       // under m_csReceive
    std::uint32_t lastStamp = 0;  // of the last sample since BeginOutput; 0: none
    SampleWriter writer;
    std::atomic<std::int64_t> samples{0};
    std::atomic<std::int64_t> payloadSamples{0};
    std::atomic<std::int64_t> units{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> lostSuperFrames{0};
    TimeLineGaps gaps;  // the streaming thread's; reset while stopped
    std::atomic<bool> writeFailed{false};
};

// {5C3E9A10-7B42-4C2E-8F1D-2A6B9E0C4D72}: the class identifier this host gives its sink filter.
inline constexpr CLSID CLSID_KorvoAudioSink = {
    0x5C3E9A10, 0x7B42, 0x4C2E, {0x8F, 0x1D, 0x2A, 0x6B, 0x9E, 0x0C, 0x4D, 0x72}};

}  // namespace korvo::host

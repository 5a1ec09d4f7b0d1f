#pragma once
// CSplitterFilter: the transform filter that turns each input sample holding one DAB+ audio super
// frame into one output sample holding its AAC access units back to back, without their CRCs.
//
//   input   MEDIATYPE_Stream / MEDIASUBTYPE_AudioSuperFrame, one super frame per sample
//   output  MEDIATYPE_Audio / MEDIASUBTYPE_RAW_AAC1 / FORMAT_WaveFormatEx, 22-byte format block
//           (76 bytes for output format 4), buffers of 2640 bytes
//   times   start only: 0 at every start of streaming, then +1,200,000 (120 ms) per sample that
//           carries payload
//
// Locks, outermost first: the base's m_csFilter, its m_csReceive, streamLock (Receive for a whole
// sample, GetMediaType, DecideBufferSize), dumpLock (the dump write, and SetDumpEnabled around
// opening and closing the file). The control methods take dumpLock only, and only in
// SetDumpEnabled; every other setting is a single atomic load or store.

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/audio_format_builder.h"
#include "core/super_frame_parser.h"
#include "filter/splitter_control.h"
#include "platform/transform_filter.h"

class CSplitterFilter : public CTransformFilter, public ISplitterControl {
  public:
    // The factory template's creation function. Returns the new object with no reference taken,
    // or null with E_OUTOFMEMORY stored through `result` (which is left alone on success).
    // `outer` is the aggregating object's unknown, or null.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);

    DECLARE_IUNKNOWN

    // IID_ISplitterControl gives this object's ISplitterControl; everything else as the base
    // (IBaseFilter also under IMediaFilter and IPersist, IAMovieSetup, IUnknown). E_POINTER for a
    // null `ppv`; E_NOINTERFACE with *ppv cleared for any other identifier.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Flushes and closes a dump file still open.
    ~CSplitterFilter() override;

    // No setup record: the module registers the filter without pins.
    AMOVIESETUP_FILTER* GetSetupData() override { return nullptr; }

    // S_OK for MEDIATYPE_Stream with MEDIASUBTYPE_AudioSuperFrame, whatever the format and sample
    // size fields hold; E_INVALIDARG for anything else. `mt` is not null.
    HRESULT CheckInputType(const CMediaType* mt) override;
    // S_OK for every pairing; neither type is looked at.
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
    // Under streamLock. E_UNEXPECTED (request untouched) while the input pin is unconnected.
    // Otherwise overwrites `request` with 100 × 2640 bytes, alignment 1, prefix 0, whatever the
    // downstream pin asked for, and sets it on `allocator`: the allocator's failure unchanged,
    // E_FAIL when it grants buffers smaller than 2640 bytes, else S_OK (fewer buffers are fine).
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    // Under streamLock. Positions 0 and 1 both give the raw-AAC type built from the current
    // StreamParams and output format; E_INVALIDARG below 0 and VFW_S_NO_MORE_ITEMS above 1, with
    // `mt` untouched; E_OUTOFMEMORY when the format block cannot be attached.
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    // Restarts the output clock at 0.
    HRESULT StartStreaming() override;
    // Nothing: the dump file and the settings stay as they are.
    HRESULT StopStreaming() override;
    // S_OK; nothing is recorded.
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;

    // One input sample, under streamLock, called by the input pin under m_csReceive:
    //   empty input                      nothing out, S_OK after 5 ms
    //   super frame rejected             nothing out, S_OK at once
    //   no output buffer                 nothing out, the buffer request's failure
    //   accepted, payload 1, count > 0   count bytes, start = nextStartTime (no stop time), the
    //                                    clock moves on by 1,200,000; S_OK after 2 ms
    //   accepted, payload 1, count 0     empty sample with the input's times; S_OK after 2 ms
    //   accepted, payload other than 1   empty sample with the input's times; S_OK after 2 ms
    // With the dump switch at exactly 1 and a file open, the access units are appended to it in
    // every accepted case, whatever the payload switch says. A count that does not fit the output
    // buffer is never copied: the sample goes back undelivered and undumped, the clock stays, and
    // the result is S_OK (after 2 ms). Downstream refusals do not change the result.
    HRESULT Receive(IMediaSample* sample) override;

    // ISplitterControl: see filter/splitter_control.h. Every method returns 1.
    HRESULT STDMETHODCALLTYPE SetPayloadEnabled(LONG value) override;
    HRESULT STDMETHODCALLTYPE RequestHeaderCapture(LONG value) override;
    HRESULT STDMETHODCALLTYPE GetHeaderCaptured(LONG* captured) override;
    HRESULT STDMETHODCALLTYPE SetOutputFormat(LONG value) override;
    HRESULT STDMETHODCALLTYPE SetDumpEnabled(LONG value) override;

    // Values of the allocator request and the output clock, for the module and the tests.
    static constexpr LONG kOutputBufferCount = 100;
    static constexpr LONG kOutputBufferSize = SuperFrameParser::kUnitBufferSize;
    static constexpr REFERENCE_TIME kSuperFrameDuration = 1'200'000;  // 120 ms
    static constexpr char kDumpFileName[] = "AudioStream.aac";

  private:
    explicit CSplitterFilter(LPUNKNOWN outer);

    // Closes dumpFile (flushing it) if one is open. Called with dumpLock held.
    void CloseDumpFile();

    // WAVEFORMATEX plus 4 configuration bytes: the 22-byte output format blocks are built here.
    BYTE formatArea[kFormatBlockSize] = {};
    SuperFrameParser parser;
    // Settings written by the control methods without a lock and read by streaming and
    // negotiation, hence atomic. Their defaults stand in splitter_filter.cpp.
    std::atomic<std::uint8_t> outputFormat;
    std::atomic<std::uint8_t> dumpEnabled;
    std::FILE* dumpFile = nullptr;  // under dumpLock
    std::atomic<LONG> payloadEnabled;
    CCritSec streamLock;
    REFERENCE_TIME nextStartTime = 0;  // Receive and StartStreaming, both under m_csReceive
    // Keeps the file from being closed or replaced while Receive writes to it. Taken after
    // streamLock, never before it.
    CCritSec dumpLock;
};

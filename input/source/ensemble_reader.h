#pragma once
// One read of an ensemble (ETI-NI, or EDI carrying its ETI frames) for several of its services at
// once:
//
//                                   +--> sub-channel 0: SuperFrameAssembler --> super frames
//   ETI-NI --> EnsembleReader ------+--> sub-channel 4: SuperFrameAssembler --> super frames
//   or EDI     (one frame reader)   +--> sub-channel 7: MpegFrameAssembler  --> MPEG frames
//
// OpenEnsemble does what opening a single-service source does, for every chosen service in one
// look-ahead pass held by a mark (so stdin works too): it reads the FIC of the first 250 frames,
// resolves the choice (every audio service, or services and sub-channels by name) and probes each
// chosen sub-channel for its first super frame or MPEG frame. A service whose sub-channel
// carries nothing it can follow is set aside with a reason, not an error: the others go on.
// Streaming then starts from the first byte; the caller hands each frame's shares to one
// assembler per stream (subchannel_assembler.h), on whatever threads it likes.
//
// Threading: the reader is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/edi/edi_decoder.h"
#include "input/eti/eti_reader.h"
#include "input/source/mpeg_audio_source.h"
#include "input/source/super_frame_source.h"
#include "input/transport/byte_reader.h"

namespace korvo::input {

// A service given as an SId: "0x" and 1 to 8 hex digits, or exactly 4 or 8 hex digits.
std::optional<std::uint32_t> ParseServiceId(const std::string& text);

// What to follow. With no sub-channel and no service given, every service that the FIC lists with
// an audio component is chosen. A service text is an SId (tried first) or a label (compared
// without trailing spaces); a text that names no service as a whole but holds commas is taken
// as a list ("Radio 1,0x9202"), so a label with a comma in it still works.
struct EnsembleSelection {
    InputFormat format = InputFormat::kAuto;  // kAuto, kEti or kEdi
    std::vector<int> subchannelIds;           // sub-channels 0..63, with or without a service
    std::vector<std::string> services;
    bool rsEnabled = true;  // RS(120,110) correction of DAB+ super frames
    // A live input (stdin, a FIFO, TCP, UDP), as SourceOptions has them: how long opening may
    // look (< 0: 10 s), TCP's reconnect, and the line told for each connection event and, as the
    // frames are read (EnsembleReader::Next, on its thread), once for each discontinuity of the
    // input's frame counter, however many services follow it.
    double waitSeconds = -1;
    bool reconnect = false;
    std::function<void(const std::string&)> report;
    // I/Q inputs (input/transport/rf_input.h): the samples' format, rate and tuning (the wait
    // above bounds the seconds of signal in which the first ETI-NI frame must come).
    rf::SampleSourceOptions iq;
};

// A chosen stream that has audio, as the probe found it.
struct EnsembleStream {
    ServiceEntry service;  // from the FIC; serviceId 0 and no label when it names none
    bool named = false;    // the FIC names a service on this sub-channel
    ServiceKind kind = ServiceKind::kDabPlus;  // kDabPlus or kDabMpegAudio: what was found
    int bytesPerFrame = 0;                     // the sub-channel's share of an ETI frame
    StreamInfo superFrames;                    // kDabPlus: s, layout, names (format kEti or kEdi)
    MpegStreamInfo mpeg;       // kDabMpegAudio: the first header, names (format as above)
    std::size_t position = 0;  // in the order chosen, skipped ones counted
};

// A chosen service that is not followed, and why (one line naming it, for a warning).
struct SkippedService {
    ServiceEntry service;
    std::string reason;
    std::size_t position = 0;  // in the order chosen, as EnsembleStream::position
};

class EnsembleReader {
  public:
    // `format`: kEti or kEdi, what the frames are read from. `report` (may be empty) is told a
    // line for each discontinuity of the frame counter, as a single service's source tells it.
    EnsembleReader(std::unique_ptr<ByteReader> reader, InputFormat format, EnsembleListing listing,
                   std::string name, bool live = false,
                   std::function<void(const std::string&)> report = {});

    // The next ETI frame (spans valid until the next call), as EtiReader::Next.
    EtiResult Next(EtiFrame* frame);

    const EtiCounters& Counters() const { return eti_->Counters(); }
    // The EDI layers' counts when the frames come from EDI; null for ETI-NI.
    const EdiCounters* Edi() const;
    // The transport's counts (reconnects, datagrams); zero for a file or stdin.
    TransportCounters Transport() const;
    InputFormat Format() const { return format_; }
    std::int64_t BytesRead() const { return reader_->BytesRead(); }
    SourceProgress Progress() const { return {reader_->Position(), reader_->Size()}; }
    // True once reading failed with an I/O error (not at the plain end of the input).
    bool Failed() const { return reader_->Failed(); }
    const EnsembleListing& Listing() const { return listing_; }
    const std::string& Name() const { return name_; }
    // Read as it arrives (stdin or a FIFO, TCP, UDP): never rewound, and it may run without end.
    bool Live() const { return live_; }

  private:
    std::unique_ptr<ByteReader> reader_;
    std::unique_ptr<EnsembleFrameReader> eti_;
    InputFormat format_;
    EnsembleListing listing_;
    std::string name_;
    bool live_ = false;
    std::function<void(const std::string&)> report_;
    std::int64_t clock_ = 0;  // ETI frames read, lost ones counted
};

struct EnsembleOpenResult {
    std::unique_ptr<EnsembleReader> reader;  // null unless error == kOk
    std::vector<EnsembleStream> streams;     // in the order chosen (--all: by SId)
    std::vector<SkippedService> skipped;     // chosen, but nothing to follow on them
    OpenError error = OpenError::kOk;
    std::string message;  // one line; empty on success
};

// Opens a file, stdin for "-", or a network input ("tcp://HOST:PORT", "udp://...", see
// input_address.h), and resolves `selection`. A live input is looked at for `selection.waitSeconds`
// (10 s by default) at most, as a single service's source does, and kNotInTime when nothing
// readable came within it. Errors end the whole open, with the
// single-service source's words: input that cannot be read, input other than ETI-NI or EDI
// (kUnknownFormat; `selection.format` kEti or kEdi insists on one), a sub-channel not in the
// ensemble (kUnknownSubchannel), a name no service has (kUnknownService), nothing chosen on an
// ensemble whose FIC lists no service (kUnknownService). A chosen service without audio (no sync in
// the first 250 frames, a kind of audio other than DAB+ and DAB, a sub-channel missing from the
// frames) lands in `skipped`; with no stream left to follow the result is still kOk, with `streams`
// empty. A sub-channel chosen twice (also as a service) is followed once.
EnsembleOpenResult OpenEnsemble(const std::string& path, const EnsembleSelection& selection);
// The same over bytes held in memory (the reader keeps its own copy).
EnsembleOpenResult OpenEnsemble(std::vector<std::uint8_t> bytes, const EnsembleSelection& selection,
                                const std::string& name = "<memory>");

}  // namespace korvo::input

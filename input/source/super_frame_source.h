#pragma once
// One interface for every kind of recording that yields DAB+ audio super frames:
//
//   ETI-NI ensemble (6144-byte frames) --> sub-channel stream --+
//   EDI (AF packets, PFT fragments) -----> sub-channel stream --+
//   RS-protected super-frame file (120*s bytes each) -----------+--> sync (RS, firecode) --> Next()
//   plain super-frame file (110*s bytes each) ------------------+
//
// Every delivered super frame is 110*s bytes, RS-corrected unless correction is off, and has passed
// its header firecode; its bytes 0-1 are then replaced by 0x00 0xFF ("header verified", the marker
// the splitter captures its stream parameters from). Host programs wrap a source in a source filter
// or drive it directly in a batch loop.
//
// Threading: a source is used by one thread at a time. It allocates nothing per super frame once
// running; buffers are sized when the stream's s (bitrate / 8) becomes known.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "input/eti/eti_reader.h"
#include "input/transport/byte_transport.h"
#include "rf/source/open_sample_source.h"

namespace korvo::input {

enum class InputFormat {
    kAuto,  // detect: ETI-NI by FSYNC, EDI by "AF"/"PF", else super-frame files by firecode
    kEti,   // ETI-NI, 6144-byte frames
    kEdi,   // EDI: AF packets or PFT fragments (with or without FEC) back to back
    kRsSuperFrames,     // "dabp": 120*s bytes per super frame (110*s data + 10*s RS parity)
    kPlainSuperFrames,  // "sf": 110*s bytes per super frame
    // "iq": complex baseband, demodulated into ETI-NI (input/transport/rf_input.h); also taken
    // for rtl-tcp:// and soapy:// addresses and names ending .u8.iq, .s8.iq, .s16le.iq, .cf32.iq
    kIq,
};

// Short names as a command line spells them: "auto", "eti", "edi", "dabp", "sf", "iq".
const char* InputFormatName(InputFormat format);
// Parses one of the names above; false (and *format untouched) for anything else.
bool ParseInputFormat(const std::string& name, InputFormat* format);

enum class ReadResult {
    kFrame,  // *frame and *stats hold the next super frame
    kEnd,    // no further super frame: the input is exhausted
    kError,  // the input could not be read (I/O error); Totals() stay valid
    // Only from a source made not to wait (a stream of a multi-service run, carried by a thread
    // with others): nothing more without waiting; Next goes on where it was when called again.
    kPending,
};

// Why a source could not be opened. Each comes with a one-line message for the user.
enum class OpenError {
    kOk,
    kMissingInput,       // no such file
    kUnreadableInput,    // exists but cannot be opened or read
    kEmptyInput,         // zero bytes
    kUnknownFormat,      // neither ETI-NI, EDI nor a super-frame file of any s in 1..24
    kNoSuperFrameSync,   // the format is known, but no super frame passes the firecode
    kUnknownSubchannel,  // the requested sub-channel is not in the ensemble
    kUnknownService,     // the requested service (SId or label) is not in the ensemble
    kAmbiguousService,   // the requested label names more than one service
    kBadFrameSize,       // the given or found size fits no DAB+ bitrate (8..192 kbit/s)
    kInvalidOptions,     // contradictory options (e.g. a sub-channel for a super-frame file)
    kMpegAudioService,   // the chosen service is DAB (MPEG Layer II) audio, not DAB+
    kDabPlusService,     // the chosen service is DAB+, not DAB (MPEG Layer II) audio
    kNoMpegAudioSync,    // no MPEG Layer II frame sync in the chosen (or any) sub-channel
    kNotInTime,          // a live input gave nothing of what was asked within the wait
};

// Results of one super frame.
struct SuperFrameStats {
    bool firecodeOk = false;                    // true for every delivered super frame
    std::int32_t rsCorrectedSymbols = 0;        // bytes the RS decoder changed (0 with RS off)
    std::int32_t rsUncorrectableCodewords = 0;  // of the s codewords (0 with RS off)
    std::int64_t index = 0;                     // 0, 1, 2, ... in delivery order since the start
    std::int64_t inputOffset = -1;              // input byte where the super frame's data began,
                                                // -1 when it is spread over ETI frames
    // Super frames missing from the input just before this one, by its time line: for ETI-NI and
    // EDI the frames between the two super frames (those FCT says were lost included) in 5s, for
    // super-frame files the bytes between them in super frames (rounded). 0 for the first super
    // frame since the start and where nothing tells (a header damaged beyond its counter).
    std::int64_t lostBefore = 0;
};

// The audio layout from header byte 2 of the first delivered super frame.
struct AudioLayout {
    bool known = false;
    std::uint8_t dacRate = 0;  // 1: 48 kHz, 0: 32 kHz
    std::uint8_t sbrFlag = 0;
    std::uint8_t channelMode = 0;  // aac_channel_mode: 1 = stereo
    std::uint8_t psFlag = 0;
    std::uint8_t auCount = 0;  // 2, 3, 4 or 6
};

struct StreamInfo {
    InputFormat format = InputFormat::kAuto;  // the format actually read (never kAuto once open)
    int subchannelId = -1;                    // -1 for super-frame files
    int bitrateKbps = 0;                      // 8 * s
    int s = 0;                                // super frame = 110 * s bytes
    bool rsEnabled = true;
    AudioLayout layout;
    std::optional<std::uint32_t> serviceId;  // from the ensemble's FIC, when known
    std::string serviceLabel;                // UTF-8, trailing spaces removed; empty if unknown
    std::string ensembleLabel;               // UTF-8; empty if unknown
    std::string name;                        // the path, "-" for stdin, or the address
    // Read as it arrives (stdin or a FIFO that is no regular file, TCP, UDP): never rewound,
    // and it may run without end.
    bool live = false;
    // Milliseconds since 1970-01-01 UTC of the input's first frame, by the ensemble's FIG 0/10
    // (EnsembleListing::startUtcMs); none when it sent no time in the look-ahead.
    std::optional<std::int64_t> startUtcMs;
};

struct EdiCounters;  // input/edi/edi_decoder.h

// The EDI layers' counts (zero for other formats).
struct EdiTotals {
    std::int64_t afPackets = 0;              // AF packets that passed their CRC
    std::int64_t afCrcErrors = 0;            // AF packets dropped for a failing CRC
    std::int64_t seqGaps = 0;                // jumps in the AF packet counter SEQ
    std::int64_t pftFragments = 0;           // PFT fragments with a sound header
    std::int64_t pftHeaderErrors = 0;        // PFT fragments dropped for a failing HCRC
    std::int64_t pftRecoveredFragments = 0;  // missing fragments restored by FEC
    std::int64_t pftPacketsGivenUp = 0;      // AF packets neither complete nor restorable
    std::int64_t pftOutOfWindow = 0;         // PFT fragments far from the window: strays, dropped
    std::int64_t tagOverruns = 0;            // TAG items whose length ran past their packet
};

// Running counts since the source was opened (Rewind does not reset them).
struct SourceTotals {
    std::int64_t inputBytes = 0;          // bytes read from the input
    std::int64_t etiFrames = 0;           // ETI frames found
    std::int64_t etiGaps = 0;             // jumps in the frame counter FCT
    std::int64_t etiLostFrames = 0;       // frames missing according to FCT
    std::int64_t etiSyncLosses = 0;       // FSYNC not where the next frame should start
    std::int64_t etiHeaderCrcErrors = 0;  // EOH CRC mismatches
    std::int64_t etiMstCrcErrors = 0;     // EOF CRC mismatches
    // The frames' order (input/eti/frame_order.h): dropped as seen before, put back in order,
    // dropped as too late, dropped as a lone stray; jumps of the counter that are no loss.
    std::int64_t etiDuplicateFrames = 0;
    std::int64_t etiReorderedFrames = 0;
    std::int64_t etiLateFrames = 0;
    std::int64_t etiStrayFrames = 0;
    std::int64_t etiDiscontinuities = 0;
    std::int64_t etiCutFrameBytes = 0;  // of a last ETI frame the end of the input cut short
    std::int64_t ficCrcErrors = 0;      // FIBs failing their CRC
    std::int64_t superFrames = 0;       // super frames delivered
    std::int64_t superFrameSyncLosses =
        0;  // a locked stream's next super frame failed the firecode
    // Super frames of a locked stream that failed their firecode after RS (each loses the lock);
    // what the search for sync tries and refuses is not counted here.
    std::int64_t firecodeFailures = 0;
    std::int64_t syncSearchWindows = 0;  // candidates tried and refused while searching for sync
    std::int64_t rsCorrectedSymbols = 0;
    std::int64_t rsUncorrectableCodewords = 0;
    std::int64_t reconnects = 0;  // TCP: connections made again after the server closed
    std::int64_t datagrams = 0;   // UDP: datagrams received
    // For EDI input; the eti* counts above then count the ETI frames the AF packets carry.
    EdiTotals edi;
};

// Where the counts come from, and the one place each is taken over: a new counter is added to
// its struct and to these functions (each checks the size of the struct it copies in full).

// The counts `now` holds beyond `since`, taken earlier from the same source (after a rewind):
// each count less its value then, except etiCutFrameBytes, which the end of the input sets once
// and stays as `now` has it.
SourceTotals TotalsSince(const SourceTotals& now, const SourceTotals& since);

// The EDI decoder's counts that the totals report; the others it keeps stay with it.
EdiTotals EdiTotalsOf(const EdiCounters& counters);

// A transport's reconnects and datagrams (zero for a file or stdin).
void CopyTransportCounters(const TransportCounters& counters, SourceTotals* totals);

// The ETI frame reader's counts into the eti* fields of either kind of totals (SourceTotals,
// MpegSourceTotals); the bytes skipped while searching for FSYNC have no field there.
template <typename Totals>
void CopyEtiCounters(const EtiCounters& counters, Totals* totals) {
    static_assert(sizeof(EtiCounters) == 13 * sizeof(std::int64_t),
                  "a new ETI counter: copy it here, or say here why the totals leave it out");
    totals->etiFrames = counters.frames;
    totals->etiGaps = counters.gaps;
    totals->etiLostFrames = counters.lostFrames;
    totals->etiSyncLosses = counters.syncLosses;
    totals->etiHeaderCrcErrors = counters.headerCrcErrors;
    totals->etiMstCrcErrors = counters.mstCrcErrors;
    totals->etiDuplicateFrames = counters.duplicateFrames;
    totals->etiReorderedFrames = counters.reorderedFrames;
    totals->etiLateFrames = counters.lateFrames;
    totals->etiStrayFrames = counters.strayFrames;
    totals->etiDiscontinuities = counters.discontinuities;
    totals->etiCutFrameBytes = counters.cutFrameBytes;
}

struct SourceProgress {
    std::int64_t consumedBytes = 0;
    std::int64_t totalBytes = -1;  // -1 when unknown (stdin, a pipe)
};

class SuperFrameSource {
  public:
    virtual ~SuperFrameSource() = default;

    // The next super frame: *frame spans 110*s bytes, valid until the next call of Next or
    // Rewind. Input without super-frame sync is skipped and counted in Totals(), never returned.
    // Once in sync, a super frame whose header passes but whose RS codewords are not all
    // correctable is returned, with its counts in *stats, for the AU CRCs to judge.
    virtual ReadResult Next(std::span<const std::uint8_t>* frame, SuperFrameStats* stats) = 0;

    // Back to the first super frame (for a seek or a restart). False when the input cannot be read
    // again (stdin, a pipe); the source is then unchanged.
    virtual bool Rewind() = 0;

    virtual const StreamInfo& Info() const = 0;
    virtual const SourceTotals& Totals() const = 0;
    virtual SourceProgress Progress() const = 0;
};

struct SourceOptions {
    InputFormat format = InputFormat::kAuto;
    // ETI-NI and EDI: which stream. Without any of these the first DAB+ service is taken.
    std::optional<int> subchannelId;
    std::optional<std::uint32_t> serviceId;
    // Matched against the services' labels, then (when no label matches) their short labels: in
    // any case (ASCII and the Latin letters of labels), surrounding spaces ignored.
    std::string serviceLabel;
    // Super-frame files: bitrate in kbit/s (8..192, a multiple of 8); 0 = find it by firecode.
    int bitrateKbps = 0;
    bool rsEnabled = true;  // RS(120,110) correction (not for plain super-frame files)
    // How long opening keeps looking for the format, the service, its sub-channel and its first
    // super frame, in seconds, counted both in wall time (for an input that stalls) and in the
    // stream's own time (for one that comes faster than real time). Negative: 10 s for a live
    // input; a file is searched to its end.
    double waitSeconds = -1;
    // TCP: connect again when the server closes (see TcpOptions), instead of ending the input.
    bool reconnect = false;
    // Told one line for each connection event (a lost connection, a failed attempt) and each
    // discontinuity of the input's frame counter (input/eti/frame_order.h). May be empty.
    std::function<void(const std::string&)> report;
    // I/Q inputs: the sample format, the rate, the tuning (rf_input.h).
    rf::SampleSourceOptions iq;
};

// The wait for a live input without --wait.
inline constexpr double kDefaultLiveWaitSeconds = 10;

// What opening a source gives: the source, or why there is none.
template <typename Source>
struct SourceOpenResult {
    std::unique_ptr<Source> source;  // null unless error == kOk
    OpenError error = OpenError::kOk;
    std::string message;  // one line, no trailing newline; empty on success

    static SourceOpenResult Failure(OpenError error, std::string message) {
        SourceOpenResult result;
        result.error = error;
        result.message = std::move(message);
        return result;
    }
};

using OpenResult = SourceOpenResult<SuperFrameSource>;

// Opens a file, stdin for "-", or a network input ("tcp://HOST:PORT", "udp://...", see
// input_address.h). Stdin, FIFOs and network inputs are read as the bytes arrive (Rewind then
// returns false); of the bytes read while looking ahead, at most a few MiB are held, however long
// the wait. With a service or sub-channel asked for, a file is searched to its end and a live
// input for the wait; kUnknownService, kUnknownSubchannel or kNotInTime when it does not come
// (the message says "within N s" for a limited search). With both an SId and a label, the SId is
// looked for first.
OpenResult OpenSuperFrameSource(const std::string& path, const SourceOptions& options);
// Opens bytes held in memory; the source keeps its own copy. `name` appears in messages.
OpenResult OpenSuperFrameSource(std::vector<std::uint8_t> bytes, const SourceOptions& options,
                                const std::string& name = "<memory>");

// What a service's primary audio component carries, by its ASCTy in FIG 0/2.
enum class ServiceKind {
    kDabPlus,       // ASCTy 63: HE-AAC v2 in super frames
    kDabMpegAudio,  // ASCTy 0: MPEG-1/2 Layer II frames
    kOther,         // any other ASCTy
};

// How a service component is carried (FIG 0/2 TMId).
enum class ComponentMode {
    kStreamAudio,  // TMId 0: ASCTy, a stream sub-channel
    kStreamData,   // TMId 1: DSCTy, a stream sub-channel
    kPacketData,   // TMId 3: a packet-mode component, SCId (FIG 0/3: DSCTy, sub-channel, address)
};

// One component of a service (FIG 0/2, 0/3, 0/5, 0/8, 0/13, 1/4).
// A label sent in FIG 2 (up to 128 bytes), in UTF-8 without surrounding spaces; the short label
// holds the characters its flags mark, empty if none.
struct ExtendedLabel {
    std::string label;
    std::string shortLabel;
    bool operator==(const ExtendedLabel&) const = default;
};

struct ComponentEntry {
    ComponentMode mode = ComponentMode::kStreamAudio;
    int type = -1;                // ASCTy or DSCTy; -1 if not known (packet mode without FIG 0/3)
    int subchannelId = -1;        // -1 if not known
    int serviceComponentId = -1;  // SCId of a packet-mode component
    int packetAddress = -1;       // FIG 0/3
    int scids = -1;               // the component's index within its service (FIG 0/8), -1 unknown
    bool primary = false;
    int language = -1;                  // FIG 0/5
    std::vector<int> userApplications;  // FIG 0/13 types (0x002 slideshow, 0x007 journaline...)
    std::string label;                  // FIG 1/4
    std::string shortLabel;
    std::optional<ExtendedLabel> extendedLabel;  // FIG 2/4
};

// A sub-channel of the ensemble's organisation (FIG 0/1).
struct SubchannelEntry {
    int id = 0;
    int startAddress = 0;  // in capacity units of 64 bits
    int sizeCu = 0;
    int bitrateKbps = 0;     // 0 when no known bitrate fits
    std::string protection;  // "EEP 1-A" .. "EEP 4-B", "UEP 1" .. "UEP 5"
};

// The ensemble's date and time (FIG 0/10): UTC, with seconds when the long form was sent.
struct EnsembleTime {
    int modifiedJulianDay = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int milliseconds = 0;
    bool longForm = false;
};

// "2026-12-31T23:28:40Z" (to the minute for the short form, ":00" seconds); with an offset in
// minutes, the local time with it: "2027-01-01T00:28:40+01:00".
std::string FormatUtc(const EnsembleTime& time);
std::string FormatLocal(const EnsembleTime& time, int offsetMinutes);

// An announcement under way in a cluster (FIG 0/19).
struct AnnouncementSwitch {
    int cluster = 0;
    std::uint16_t types = 0;  // ASw flags, as the support flags of FIG 0/18
    int subchannelId = 0;
    bool isNew = false;
};

// The name of an announcement type, by its flag's bit (0 "alarm", 1 "road traffic", ...); null
// for bits the standard does not name.
const char* AnnouncementTypeName(int bit);
// The name of a programme type (international table, 0 "None" .. 31 "Alarm"), null otherwise.
const char* ProgrammeTypeName(int code);

// One service of an ensemble, from the FIC.
struct ServiceEntry {
    std::uint32_t serviceId = 0;
    std::string label;       // UTF-8, trailing spaces removed; empty if no label was seen
    std::string shortLabel;  // the characters the label's flags mark; empty if none
    int subchannelId = -1;   // of the primary audio component; -1 if unknown
    int bitrateKbps = 0;     // 0 if the sub-channel's organisation was not seen
    bool dabPlus = false;    // ASCTy 63
    ServiceKind kind = ServiceKind::kOther;
    // From FIG 0/13, when the ensemble sent it for the service: its user applications include
    // the MOT slideshow (type 0x002, carried in the PAD of an audio service).
    bool userApplicationsSeen = false;
    bool slideshow = false;

    // What the rest of the FIC says of it, where the ensemble sends it.
    std::string protection;               // of the primary sub-channel: "EEP 3-A", "UEP 3"; empty
    int programmeType = -1;               // FIG 0/17 international code 0..31, -1 if not sent
    int language = -1;                    // FIG 0/5 of the primary component, -1 if not sent
    std::uint16_t announcementTypes = 0;  // FIG 0/18 support flags (bit 0 alarm, 1 traffic, ...)
    std::vector<int> announcementClusters;
    std::vector<ComponentEntry> components;      // FIG 0/2 order: every component, data ones too
    std::optional<ExtendedLabel> extendedLabel;  // FIG 2/1 or 2/5
};

// The service for a message: service "Label" (SId 0xF001, sub-channel 1).
std::string DescribeService(const ServiceEntry& entry);

struct EnsembleListing {
    std::optional<std::uint16_t> ensembleId;
    std::string ensembleLabel;
    std::vector<ServiceEntry> services;  // ordered by SId: the services with an audio component

    std::string ensembleShortLabel;
    std::optional<std::uint8_t> extendedCountryCode;     // FIG 0/9
    std::optional<int> localTimeOffsetMinutes;           // FIG 0/9, -15.5 h .. +15.5 h
    std::optional<EnsembleTime> time;                    // FIG 0/10, the latest sent
    std::vector<ServiceEntry> dataServices;              // ordered by SId: no audio component
    std::vector<SubchannelEntry> subchannels;            // ordered by id
    std::vector<AnnouncementSwitch> announcements;       // under way at the end of the read
    std::optional<ExtendedLabel> ensembleExtendedLabel;  // FIG 2/0
    // Milliseconds since 1970-01-01 UTC of the first frame read, by the first FIG 0/10 of the
    // look-ahead (less 24 ms a frame before it); none when the look-ahead saw no time.
    std::optional<std::int64_t> startUtcMs;
};

// Reads the FIC of an ETI-NI or EDI input and lists its services: a file to its end, a live input
// until every service's label and sub-channel are known and the FIC has repeated (as many frames
// again as that took, and at least 6 s of the stream), at most for the wait (options.waitSeconds,
// 10 s by default). Other formats give kUnknownFormat; an input without one readable frame gives
// kNoSuperFrameSync (kNotInTime: a live input within the wait) and the message the opening of a
// service gives for it.
OpenError ListServices(const std::string& path, const SourceOptions& options,
                       EnsembleListing* listing, std::string* message);
OpenError ListServices(const std::string& path, EnsembleListing* listing, std::string* message);
OpenError ListServices(std::span<const std::uint8_t> bytes, EnsembleListing* listing,
                       std::string* message);

}  // namespace korvo::input

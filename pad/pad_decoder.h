#pragma once
// The PAD decoder of one audio service: DAB+ access units or DAB (MPEG Layer II) audio frames in,
// label changes and slides out.
//
//   AU --> FindPadInAccessUnit --> XpadReader --> DataGroupAssembler --+--> DynamicLabelDecoder
//          (data stream element)   (subfields)    (CRC, lengths)       +--> ParseMotSegment -->
//                                                                            MotAssembler
//
// The access units come one at a time, in order, as the splitter delivers them (their bytes
// without the CRC; the lengths from the super frame's AU table); a DAB service's frames come the
// same way, whole, as its frame sync delivers them, each counting as one unit. One decoder takes
// one kind. Nothing here decodes audio.
//
// Threading: one thread at a time. Memory is bounded: at most MotLimits::maxObjectsInFlight
// objects of at most maxBodyBytes each (16 of 1 MiB by default), one data group of at most
// 16 KB, one label, and the events not yet taken.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pad/dynamic_label.h"
#include "pad/mot.h"
#include "pad/xpad.h"

namespace korvo::pad {

// The label (text and DL Plus tags) changed; an empty text means the label was removed.
struct LabelChange {
    DynamicLabel label;
};

// A MOT object received whole (every segment, the body exactly BodySize bytes).
struct SlideComplete {
    std::uint16_t transportId = 0;
    std::string contentName;  // UTF-8, control characters replaced; empty when the header has none
    std::string mimeType;     // from ContentType/ContentSubType, see MotMimeType
    std::uint8_t contentType = 0;
    std::uint16_t contentSubType = 0;
    std::vector<std::uint8_t> bytes;  // the body exactly as sent
    bool repeated = false;            // the same object completed before under this transport id
};

struct PadEvent {
    // The access unit, counted from 0 in the order pushed, that made the event; the host turns it
    // into a time (units × the unit's duration). A label is reported with its DL Plus command,
    // or at most PadLimits::labelWaitAccessUnits units after its last segment.
    std::int64_t accessUnit = 0;
    std::variant<LabelChange, SlideComplete> what;
};

struct PadStats {
    std::int64_t accessUnits = 0;  // pushed
    // DAB+: units beginning with a data stream element; DAB: frames whose F-PAD announces X-PAD.
    std::int64_t accessUnitsWithPad = 0;
    std::int64_t labels = 0;                // label changes reported (removals included)
    std::int64_t dlPlusTags = 0;            // tags in the label changes reported
    std::int64_t slidesComplete = 0;        // slides reported, repetitions included
    std::int64_t slidesRepeated = 0;        // of those, repetitions of an object reported before
    std::int64_t slidesIncomplete = 0;      // objects given up (cut, evicted, sizes not matching)
    std::int64_t dataGroupCrcFailures = 0;  // MOT groups without a CRC included
    std::int64_t dataGroupsCut = 0;         // dropped unfinished (a new start or a loss came first)
    std::int64_t dataGroupsOpenAtEnd = 0;   // unfinished when the stream ended
};

struct PadLimits {
    MotLimits mot;
    // A completed label waits at most this many units for its DL Plus command.
    std::int64_t labelWaitAccessUnits = 25;
};

class PadDecoder {
  public:
    explicit PadDecoder(PadLimits limits = {});

    // Decodes the PAD of one access unit. Units that do not begin with a data stream element, or
    // whose PAD is damaged, short or lying, add nothing; a damaged data group fails its CRC and is
    // counted, never reported.
    void PushAccessUnit(std::span<const std::uint8_t> au);

    // Decodes the PAD at the end of one DAB audio frame (xpad.h), its ScF-CRC `scfCrcBytes` long
    // (MpegScfCrcBytes of its header). A frame too short for its PAD adds nothing; a frame failing
    // its header CRC is read all the same, as that CRC does not cover the PAD.
    void PushMpegFrame(std::span<const std::uint8_t> frame, int scfCrcBytes);

    // Access units were lost (a super frame rejected): the data groups in progress are dropped.
    // Complete segments already held stay, since each came with its own CRC.
    void Discontinuity();

    // The end of the stream: a label waiting for its DL Plus command is reported, the objects
    // still in flight are counted as incomplete and dropped.
    void Finish();

    // The events since the last call, oldest first. The caller drains them; they are kept until
    // then.
    std::vector<PadEvent> TakeEvents();

    const PadStats& Stats() const { return stats_; }
    // The label as last reported (for a progress line).
    const DynamicLabel& CurrentLabel() const { return label_.Label(); }
    std::size_t MotObjectsInFlight() const { return mot_.ObjectsInFlight(); }
    std::size_t MotBytesInFlight() const { return mot_.BytesInFlight(); }

  private:
    void ReadPad(std::span<const std::uint8_t> pad, XpadExtent extent);
    // What follows every unit: the label that waited long enough, the counters.
    void EndUnit();
    void OnDataGroup(const XpadDataGroup& group);
    // Runs one step of the label decoder and reports the changes it made.
    template <typename Step>
    void ReportLabels(Step step);
    void UpdateCounters();

    PadLimits limits_;
    XpadReader reader_;
    std::array<std::uint8_t, kMaxMpegXpadBytes + 2> mpegPad_{};
    DataGroupAssembler assembler_;
    DynamicLabelDecoder label_;
    MotAssembler mot_;
    std::int64_t unitsSinceLabelGroup_ = 0;
    std::vector<DynamicLabel> labelChanges_;
    std::vector<PadEvent> events_;
    PadStats stats_;
};

}  // namespace korvo::pad

#include "pad/pad_decoder.h"

#include <utility>

namespace korvo::pad {

PadDecoder::PadDecoder(PadLimits limits) : limits_(limits), mot_(limits.mot) {}

template <typename Step>
void PadDecoder::ReportLabels(Step step) {
    labelChanges_.clear();
    step(&labelChanges_);
    for (DynamicLabel& label : labelChanges_) {
        ++stats_.labels;
        stats_.dlPlusTags += static_cast<std::int64_t>(label.tags.size());
        // Events made by Finish belong to the last unit pushed.
        events_.push_back(
            {stats_.accessUnits > 0 ? stats_.accessUnits - 1 : 0, LabelChange{std::move(label)}});
    }
}

void PadDecoder::PushAccessUnit(std::span<const std::uint8_t> au) {
    ++stats_.accessUnits;
    const std::span<const std::uint8_t> pad = FindPadInAccessUnit(au);
    if (!pad.empty()) {
        ++stats_.accessUnitsWithPad;
        ReadPad(pad, XpadExtent::kWholeField);
    }
    EndUnit();
}

void PadDecoder::PushMpegFrame(std::span<const std::uint8_t> frame, int scfCrcBytes) {
    ++stats_.accessUnits;
    const std::size_t size = GatherMpegPad(frame, scfCrcBytes, mpegPad_);
    if (size != 0) {
        const Fpad fpad = ParseFpad(mpegPad_[size - 2], mpegPad_[size - 1]);
        if (fpad.type == 0 && fpad.xpad != XpadKind::kNone) {
            ++stats_.accessUnitsWithPad;
        }
        ReadPad(std::span<const std::uint8_t>(mpegPad_.data(), size), XpadExtent::kIndicated);
    }
    EndUnit();
}

void PadDecoder::ReadPad(std::span<const std::uint8_t> pad, XpadExtent extent) {
    for (const XpadSubfield& subfield : reader_.Read(pad, extent)) {
        if (const std::optional<XpadDataGroup> group = assembler_.Push(subfield)) {
            OnDataGroup(*group);
        }
    }
}

void PadDecoder::EndUnit() {
    // A label whose DL Plus command never comes is reported after a while all the same.
    if (label_.Waiting() && ++unitsSinceLabelGroup_ >= limits_.labelWaitAccessUnits) {
        ReportLabels([this](std::vector<DynamicLabel>* changes) { label_.Flush(changes); });
    }
    UpdateCounters();
}

void PadDecoder::OnDataGroup(const XpadDataGroup& group) {
    if (group.kind == XpadDataGroup::Kind::kDynamicLabel) {
        unitsSinceLabelGroup_ = 0;
        ReportLabels(
            [&](std::vector<DynamicLabel>* changes) { label_.Push(group.bytes, changes); });
        return;
    }
    MotSegment segment;
    MotObject object;
    if (ParseMotSegment(group.bytes, &segment) && mot_.Push(segment, &object)) {
        SlideComplete slide;
        slide.transportId = object.transportId;
        slide.contentName = std::move(object.header.contentName);
        slide.mimeType = MotMimeType(object.header.contentType, object.header.contentSubType);
        slide.contentType = object.header.contentType;
        slide.contentSubType = object.header.contentSubType;
        slide.bytes = std::move(object.body);
        slide.repeated = object.repeated;
        events_.push_back({stats_.accessUnits - 1, std::move(slide)});
    }
}

void PadDecoder::UpdateCounters() {
    stats_.dataGroupCrcFailures = assembler_.Counters().crcFailures;
    stats_.dataGroupsCut = assembler_.Counters().cut;
    stats_.dataGroupsOpenAtEnd = assembler_.Counters().openAtEnd;
    stats_.slidesComplete = mot_.Counters().complete;
    stats_.slidesRepeated = mot_.Counters().repeated;
    stats_.slidesIncomplete = mot_.Counters().incomplete;
}

void PadDecoder::Discontinuity() {
    reader_.Reset();
    assembler_.Reset();
    UpdateCounters();
}

void PadDecoder::Finish() {
    ReportLabels([this](std::vector<DynamicLabel>* changes) { label_.Flush(changes); });
    assembler_.Finish();
    mot_.Finish();
    UpdateCounters();
}

std::vector<PadEvent> PadDecoder::TakeEvents() {
    return std::exchange(events_, {});
}

}  // namespace korvo::pad

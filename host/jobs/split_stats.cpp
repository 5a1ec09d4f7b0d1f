#include "host/jobs/split_stats.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <span>

#include "host/jobs/time_line.h"
#include "host/sinks/output_file.h"
#include "input/eti/subchannel_assembler.h"
#include "input/transport/input_address.h"

namespace korvo::host {

namespace {

using nlohmann::ordered_json;

std::uint32_t OutputRate(const korvo::input::AudioLayout& layout) {
    return !layout.known ? 0 : (layout.dacRate != 0 ? 48000 : 32000);
}

ordered_json FormatJson(const korvo::input::AudioLayout& layout) {
    return {{"sample_rate", OutputRate(layout)},
            {"channels", layout.known ? (layout.channelMode != 0 ? 2 : 1) : 0},
            {"sbr", layout.sbrFlag != 0},
            {"ps", layout.psFlag != 0},
            {"layout",
             {{"access_units_per_super_frame", layout.auCount}, {"dac_rate", layout.dacRate}}}};
}

// The input's counts: frames, gaps, and what the order of the frames made of them.
ordered_json InputJson(const korvo::input::SourceTotals& t) {
    return {{"bytes", t.inputBytes},
            {"eti_frames", t.etiFrames},
            {"eti_gaps", t.etiGaps},
            {"duplicate_frames", t.etiDuplicateFrames},
            {"reordered_frames", t.etiReorderedFrames},
            {"late_frames", t.etiLateFrames},
            {"stray_frames", t.etiStrayFrames},
            {"discontinuities", t.etiDiscontinuities}};
}

// The sections of a DAB+ service: super frames, output, format, PAD, format changes, and for
// a network or EDI input its counts.
ordered_json PadJson(const korvo::pad::PadStats& pad) {
    return {{"access_units_with_pad", pad.accessUnitsWithPad},
            {"labels", pad.labels},
            {"dl_plus_tags", pad.dlPlusTags},
            {"slides_complete", pad.slidesComplete},
            {"slides_repeated", pad.slidesRepeated},
            {"slides_incomplete", pad.slidesIncomplete},
            {"data_group_crc_failures", pad.dataGroupCrcFailures},
            {"data_groups_cut", pad.dataGroupsCut},
            {"data_groups_open_at_end", pad.dataGroupsOpenAtEnd}};
}

// The input's network and EDI counts, for the inputs that have them.
void AddInputSections(const korvo::input::SourceTotals& t, const std::string& name,
                      korvo::input::InputFormat format, ordered_json& json) {
    if (korvo::input::IsNetworkAddress(name)) {
        json["network"] = {{"reconnects", t.reconnects}, {"datagrams", t.datagrams}};
    }
    if (format == korvo::input::InputFormat::kEdi) {
        const auto& e = t.edi;
        json["edi"] = {{"af_packets", e.afPackets},
                       {"af_crc_failures", e.afCrcErrors},
                       {"seq_gaps", e.seqGaps},
                       {"pft_fragments", e.pftFragments},
                       {"pft_header_failures", e.pftHeaderErrors},
                       {"fec_recovered_fragments", e.pftRecoveredFragments},
                       {"packets_given_up", e.pftPacketsGivenUp},
                       {"pft_out_of_window", e.pftOutOfWindow},
                       {"tag_overruns", e.tagOverruns}};
    }
}

// `ownInput`: a run over one service, whose input sections stand with its own; a service among
// several has none (the input's are the document's).
void AddSuperFrameSections(const SplitStats& s, bool ownInput, ordered_json& json) {
    const auto& layout = s.stream.layout;
    json["super_frames"] = {{"found", s.input.superFrames},
                            {"firecode_failures", s.input.firecodeFailures},
                            {"rs_corrected_symbols", s.input.rsCorrectedSymbols},
                            {"rs_uncorrectable_codewords", s.input.rsUncorrectableCodewords},
                            {"accepted", s.accepted},
                            {"rejected", s.rejected},
                            {"missing", s.missing}};
    json["output"] = {
        {"samples", s.samples},
        {"access_units", s.writtenUnits},
        {"bytes", s.bytes},
        {"duration_seconds", s.writtenSeconds},
        {"lost_seconds", static_cast<double>(s.lostSuperFrames) * kSuperFrameSeconds}};
    json["format"] = FormatJson(layout);
    json["format"]["bitrate_kbps"] = s.stream.bitrateKbps;
    json["pad"] = PadJson(s.pad);
    ordered_json changes = ordered_json::array();
    for (const FormatChange& change : s.changes) {
        changes.push_back(
            {{"super_frame", change.superFrame},
             {"at_seconds", static_cast<double>(change.superFrame) * kSuperFrameSeconds},
             {"output", change.output},
             {"format", FormatJson(korvo::input::AudioLayoutFromHeader(change.headerByte))}});
    }
    json["changes"] = std::move(changes);
    if (ownInput) {
        AddInputSections(s.input, s.stream.name, s.stream.format, json);
    }
}

const char* ModeName(korvo::input::MpegChannelMode mode) {
    switch (mode) {
        case korvo::input::MpegChannelMode::kStereo:
            return "stereo";
        case korvo::input::MpegChannelMode::kJointStereo:
            return "joint stereo";
        case korvo::input::MpegChannelMode::kDualChannel:
            return "dual channel";
        case korvo::input::MpegChannelMode::kMono:
            break;
    }
    return "mono";
}

// The sections of a DAB service: MPEG frames, output and format (of the first frame).
void AddMpegSections(const MpegStats& s, ordered_json& json) {
    const auto& header = s.stream.firstHeader;
    const int rate = header.sampleRateHz;
    json["mpeg_frames"] = {{"found", s.input.frames},
                           {"crc_failures", s.input.crcFailures},
                           {"unprotected", s.input.unprotectedFrames},
                           {"sync_losses", s.input.syncLosses},
                           {"skipped_bytes", s.input.skippedBytes}};
    json["output"] = {{"frames", s.output.frames},
                      {"bytes", s.output.bytes},
                      {"duration_seconds",
                       rate != 0 ? static_cast<double>(s.output.frames) * 1152.0 / rate : 0.0},
                      {"concealed", s.output.concealed},
                      {"pcm_frames", s.output.pcmFrames}};
    json["format"] = {{"sample_rate", rate},
                      {"channels", header.Channels()},
                      {"mode", ModeName(header.mode)},
                      {"bitrate_kbps", header.bitrateKbps}};
    json["pad"] = PadJson(s.pad);
}

std::string Dump(const ordered_json& json) {
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool WriteText(const std::string& text, const std::string& path, std::string& error) {
    OutputFile file;
    if (!file.Open(path) ||
        !file.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) ||
        !file.Close()) {
        error = file.Error();
        return false;
    }
    return true;
}

ordered_json RfJson(const korvo::rf::RfStats& rf) {
    ordered_json tii = ordered_json::array();
    for (const auto& t : rf.tii) {
        tii.push_back(
            {{"main", t.main}, {"sub", t.sub}, {"level_db", t.levelDb}, {"delay_us", t.delayUs}});
    }
    return {{"snr_db", rf.snrDb},
            {"carrier_offset_hz", rf.carrierOffsetHz},
            {"clock_offset_ppm", rf.clockOffsetPpm},
            {"sync_losses", rf.syncLosses},
            {"fibs", rf.fibs},
            {"fib_crc_failures", rf.fibCrcFailures},
            {"ber_before_viterbi", rf.bitErrorRate},
            {"transmission_frames", rf.transmissionFrames},
            {"transmission_frames_lost", rf.transmissionFramesLost},
            {"dropped_samples", rf.droppedSamples},
            {"signal_seconds", rf.signalSeconds},
            {"first_frame_seconds", rf.firstFrameSeconds},
            {"tii", std::move(tii)}};
}

// An SId or EId as --list and the file names show it: "0x" and at least four hex digits.
ordered_json HexId(std::optional<std::uint32_t> id) {
    if (!id) {
        return nullptr;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", *id);
    return text;
}

}  // namespace

void RecordOutput(SplitStats& stats, Container container, const SinkTotals& totals) {
    stats.writtenUnits = container == Container::kRaw
                             ? stats.accessUnits
                             : static_cast<std::int64_t>(totals.decodedUnits);
    stats.writtenSeconds = totals.seconds;
}

std::string StatsToJson(const SplitStats& s) {
    ordered_json json;
    json["input"] = InputJson(s.input);
    if (s.stream.subchannelId >= 0) {
        ordered_json service;
        service["label"] = s.stream.serviceLabel.empty() ? ordered_json(nullptr)
                                                         : ordered_json(s.stream.serviceLabel);
        service["sid"] = HexId(s.stream.serviceId);
        service["subchannel"] = s.stream.subchannelId;
        service["chosen_by_default"] = s.serviceChosenByDefault;
        json["service"] = std::move(service);
    }
    AddSuperFrameSections(s, true, json);
    if (s.rf) {
        json["rf"] = RfJson(*s.rf);
    }
    return Dump(json);
}

bool WriteStats(const SplitStats& stats, const std::string& path, std::string& error) {
    return WriteText(StatsToJson(stats), path, error);
}

std::string EnsembleStatsToJson(const EnsembleStats& s) {
    ordered_json json;
    json["input"] = InputJson(s.input);
    AddInputSections(s.input, s.inputName, s.inputFormat, json);
    if (s.rf) {
        json["rf"] = RfJson(*s.rf);
    }
    json["ensemble"] = {{"label", s.ensembleLabel}, {"id", HexId(s.ensembleId)}};
    ordered_json services = ordered_json::array();
    for (const ServiceStats& service : s.services) {
        ordered_json entry;
        entry["sid"] = HexId(service.serviceId);
        entry["label"] = service.label;
        entry["subchannel"] = service.subchannelId;
        entry["type"] = service.kind == korvo::input::ServiceKind::kDabPlus        ? "DAB+"
                        : service.kind == korvo::input::ServiceKind::kDabMpegAudio ? "DAB"
                                                                                   : "other";
        entry["status"] = service.status;
        entry["file"] = service.file.empty() ? ordered_json(nullptr) : ordered_json(service.file);
        if (!service.message.empty()) {
            entry["message"] = service.message;
        }
        if (service.status != "no audio") {
            if (service.kind == korvo::input::ServiceKind::kDabMpegAudio) {
                AddMpegSections(service.mpeg, entry);
            } else {
                AddSuperFrameSections(service.superFrames, false, entry);
            }
        }
        services.push_back(std::move(entry));
    }
    json["services"] = std::move(services);
    return Dump(json);
}

bool WriteEnsembleStats(const EnsembleStats& stats, const std::string& path, std::string& error) {
    return WriteText(EnsembleStatsToJson(stats), path, error);
}

std::string DemodStatsToJson(const std::string& input, const std::string& output,
                             std::uint64_t etiFrames, const korvo::rf::RfStats& rf) {
    ordered_json json;
    json["input"] = {{"name", input},
                     {"samples", rf.samples},
                     {"dropped_samples", rf.droppedSamples},
                     {"signal_seconds", rf.signalSeconds}};
    json["output"] = {{"file", output == "-" ? ordered_json(nullptr) : ordered_json(output)},
                      {"eti_frames", etiFrames}};
    json["rf"] = RfJson(rf);
    return Dump(json);
}

bool WriteDemodStats(const std::string& input, const std::string& output, std::uint64_t etiFrames,
                     const korvo::rf::RfStats& rf, const std::string& path, std::string& error) {
    return WriteText(DemodStatsToJson(input, output, etiFrames, rf), path, error);
}

}  // namespace korvo::host

// Opening an ensemble for several services: the choice is resolved against the FIC, then one
// probing pass over the look-ahead window feeds every chosen sub-channel's assembler at once, so
// that the time to open does not grow with the number of services.
#include "input/source/ensemble_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "input/edi/edi_reader.h"
#include "input/eti/fic_decoder.h"
#include "input/eti/subchannel_assembler.h"
#include "input/source/detail/ensemble_open.h"
#include "input/transport/input_path.h"
#include "input/transport/rf_input.h"

namespace korvo::input {
namespace {

constexpr std::size_t kDetectBytes = 2 * kEtiFrameBytes + 256 * 1024;

EnsembleOpenResult Fail(OpenError error, std::string message) {
    EnsembleOpenResult result;
    result.error = error;
    result.message = std::move(message);
    return result;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string SidText(std::uint32_t sid) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", sid);
    return text;
}

// A chosen sub-channel on its way through the probe.
struct Candidate {
    std::size_t position = 0;
    int subchannelId = -1;
    const ServiceEntry* entry = nullptr;  // null: no service in the FIC carries it
    int bytes = 0;
    bool tryDabPlus = false;
    bool tryMpeg = false;
    SuperFrameAssembler superFrames;
    MpegFrameAssembler mpeg;
    bool found = false;
    ServiceKind kind = ServiceKind::kDabPlus;
    std::uint8_t headerByte2 = 0;
    MpegAudioHeader firstHeader;
};

// Feeds every candidate from the same frames until each has found its first frame or the scan
// window ends; returns to the mark.
void Probe(ByteReader* reader, InputFormat format, std::deque<Candidate>* candidates,
           detail::LookAhead* pass) {
    if (pass != nullptr) {
        pass->Restart();
    } else {
        reader->ReturnToMark();
    }
    const std::unique_ptr<EnsembleFrameReader> eti = detail::MakeFrameReader(format, reader);
    EtiFrame frame;
    auto pending = [&] {
        return std::any_of(candidates->begin(), candidates->end(), [](const Candidate& c) {
            return !c.found && (c.tryDabPlus || c.tryMpeg);
        });
    };
    for (int n = 0; n < detail::kScanFrames && pending() && (pass == nullptr || pass->MayGoOn()) &&
                    eti->Next(&frame) == EtiResult::kFrame;
         ++n) {
        for (Candidate& c : *candidates) {
            if (c.found) {
                continue;
            }
            const EtiStream* stream = frame.headerOk ? frame.FindStream(c.subchannelId) : nullptr;
            const std::span<const std::uint8_t> share =
                stream != nullptr ? stream->data : std::span<const std::uint8_t>();
            SyncedSuperFrame superFrame;
            if (c.tryDabPlus && c.superFrames.Push(share, frame.continuous, &superFrame)) {
                c.found = true;
                c.kind = ServiceKind::kDabPlus;
                c.headerByte2 = superFrame.bytes[2];
                continue;
            }
            SyncedMpegFrame mpegFrame;
            if (c.tryMpeg) {
                c.mpeg.Push(share, frame.continuous);
                if (c.mpeg.Next(&mpegFrame)) {
                    c.found = true;
                    c.kind = ServiceKind::kDabMpegAudio;
                    c.firstHeader = mpegFrame.header;
                }
            }
        }
    }
    reader->ReturnToMark();
}

std::string Describe(const Candidate& c) {
    return c.entry != nullptr ? DescribeService(*c.entry)
                              : "sub-channel " + std::to_string(c.subchannelId);
}

// Why a candidate that was probed has nothing to follow.
std::string NothingFound(const Candidate& c) {
    const std::string window =
        " in the first " + std::to_string(detail::kScanFrames) + " ETI frames";
    if (c.tryDabPlus && c.tryMpeg) {
        return "neither DAB+ super frames nor MPEG Layer II frames" + window;
    }
    if (c.tryDabPlus) {
        return "no DAB+ super frame passes the firecode" + window;
    }
    return "no MPEG Layer II frame" + window;
}

// `pass` (null for a file) bounds the look at a live input.
EnsembleOpenResult OpenEti(std::unique_ptr<ByteReader> reader, const EnsembleSelection& selection,
                           InputFormat format, const std::string& name, detail::LookAhead* pass) {
    detail::EnsembleScan scan;
    if (pass == nullptr) {
        detail::ScanEnsemble(reader.get(), format, &scan);
    } else {
        detail::ScanEnsembleUntil(reader.get(), format, *pass, &scan,
                                  [](const detail::EnsembleScan& s) {
                                      return (s.fic.Complete() && !s.subchannels.empty()) ||
                                             s.frames >= detail::kScanFrames;
                                  });
    }
    EnsembleListing listing = scan.fic.Listing();
    listing.startUtcMs = scan.startUtcMs;
    if (scan.subchannels.empty()) {
        return Fail(pass != nullptr ? OpenError::kNotInTime : OpenError::kNoSuperFrameSync,
                    name +
                        (format == InputFormat::kEdi
                             ? ": no ETI frame with a readable header in the EDI stream"
                             : ": no ETI-NI frame with a readable header") +
                        (pass != nullptr ? pass->Within() : std::string()));
    }
    auto bytesOf = [&](int id) -> int { return static_cast<int>(scan.SizeOf(id)); };
    auto entryOnSubchannel = [&](int id) -> const ServiceEntry* {
        for (const ServiceEntry& entry : listing.services) {
            if (entry.subchannelId == id) {
                return &entry;
            }
        }
        return nullptr;
    };
    auto findService = [&](const std::string& text) -> const ServiceEntry* {
        if (const auto sid = ParseServiceId(text)) {
            for (const ServiceEntry& entry : listing.services) {
                if (entry.serviceId == *sid) {
                    return &entry;
                }
            }
        }
        std::string wanted = text;  // labels are compared without trailing spaces
        while (!wanted.empty() && wanted.back() == ' ') {
            wanted.pop_back();
        }
        for (const ServiceEntry& entry : listing.services) {
            if (!wanted.empty() && entry.label == wanted) {
                return &entry;
            }
        }
        return nullptr;
    };

    // The chosen services, in order, each sub-channel once.
    std::vector<const ServiceEntry*> chosenServices;
    std::vector<int> chosenSubchannels;  // parallel: the sub-channel each stands for, or -1
    auto choose = [&](const ServiceEntry* entry, int subchannelId) {
        if (subchannelId >= 0 && std::find(chosenSubchannels.begin(), chosenSubchannels.end(),
                                           subchannelId) != chosenSubchannels.end()) {
            return;
        }
        if (subchannelId < 0 && std::find(chosenServices.begin(), chosenServices.end(), entry) !=
                                    chosenServices.end()) {
            return;
        }
        chosenServices.push_back(entry);
        chosenSubchannels.push_back(subchannelId);
    };
    for (const int id : selection.subchannelIds) {
        if (bytesOf(id) < 0) {
            std::string ids;
            for (const int sub : scan.subchannels) {
                ids += (ids.empty() ? "" : ", ") + std::to_string(sub);
            }
            return Fail(OpenError::kUnknownSubchannel,
                        name + ": sub-channel " + std::to_string(id) +
                            " is not in the ensemble (sub-channels: " + ids + ")");
        }
        choose(entryOnSubchannel(id), id);
    }
    for (const std::string& text : selection.services) {
        std::vector<std::string> parts = {text};
        if (findService(text) == nullptr && text.find(',') != std::string::npos) {
            parts.clear();
            for (std::size_t at = 0;;) {
                const std::size_t comma = text.find(',', at);
                parts.push_back(Trimmed(text.substr(at, comma - at)));
                if (comma == std::string::npos) {
                    break;
                }
                at = comma + 1;
            }
        }
        for (const std::string& part : parts) {
            const ServiceEntry* entry = findService(part);
            if (entry == nullptr) {
                const auto sid = ParseServiceId(part);
                const std::string what = sid ? "SId " + SidText(*sid) : "\"" + part + "\"";
                return Fail(OpenError::kUnknownService,
                            name + ": no service " + what + " in the ensemble (try --list)");
            }
            choose(entry, entry->subchannelId);
        }
    }
    if (selection.subchannelIds.empty() && selection.services.empty()) {
        if (listing.services.empty()) {
            return Fail(OpenError::kUnknownService,
                        name +
                            ": the ensemble's FIC lists no service; choose sub-channels by "
                            "number");
        }
        for (const ServiceEntry& entry : listing.services) {
            choose(&entry, entry.subchannelId);
        }
    }

    EnsembleOpenResult result;
    std::deque<Candidate> candidates;  // not movable: each holds an RS decoder
    for (std::size_t i = 0; i < chosenServices.size(); ++i) {
        const ServiceEntry* entry = chosenServices[i];
        const int id = chosenSubchannels[i];
        auto skip = [&](const std::string& reason) {
            ServiceEntry skipped;
            if (entry != nullptr) {
                skipped = *entry;
            } else {
                skipped.subchannelId = id;
            }
            const std::string who =
                entry != nullptr ? DescribeService(*entry) : "sub-channel " + std::to_string(id);
            result.skipped.push_back({skipped, who + ": " + reason, i});
        };
        if (entry != nullptr && entry->kind == ServiceKind::kOther) {
            skip("its audio is neither DAB+ nor DAB (MPEG Layer II)");
            continue;
        }
        if (id < 0) {
            skip("the FIC gives it no sub-channel");
            continue;
        }
        const int bytes = bytesOf(id);
        if (bytes < 0) {
            skip("its sub-channel is not in the ETI frames");
            continue;
        }
        Candidate& c = candidates.emplace_back();
        c.position = i;
        c.subchannelId = id;
        c.entry = entry;
        c.bytes = bytes;
        const bool anyKind = entry == nullptr;
        if ((anyKind || entry->kind == ServiceKind::kDabPlus) && bytes % 24 == 0) {
            c.tryDabPlus = c.superFrames.Configure(bytes / 24, selection.rsEnabled);
        }
        c.tryMpeg = anyKind || entry->kind == ServiceKind::kDabMpegAudio;
        if (!c.tryDabPlus && !c.tryMpeg) {
            candidates.pop_back();
            skip("its sub-channel carries " + std::to_string(bytes) +
                 " bytes per frame, which fits no DAB+ bitrate (24*s, s = 1..24)");
        }
    }
    Probe(reader.get(), format, &candidates, pass);

    for (const Candidate& c : candidates) {
        if (!c.found) {
            ServiceEntry entry;
            if (c.entry != nullptr) {
                entry = *c.entry;
            } else {
                entry.subchannelId = c.subchannelId;
            }
            result.skipped.push_back({entry, Describe(c) + ": " + NothingFound(c), c.position});
            continue;
        }
        EnsembleStream& stream = result.streams.emplace_back();
        stream.position = c.position;
        stream.named = c.entry != nullptr;
        if (stream.named) {
            stream.service = *c.entry;
        }
        stream.service.subchannelId = c.subchannelId;
        stream.kind = c.kind;
        stream.bytesPerFrame = c.bytes;
        if (c.kind == ServiceKind::kDabPlus) {
            StreamInfo& info = stream.superFrames;
            info.format = format;
            info.subchannelId = c.subchannelId;
            info.s = c.bytes / 24;
            info.bitrateKbps = 8 * info.s;
            info.rsEnabled = selection.rsEnabled;
            info.layout = AudioLayoutFromHeader(c.headerByte2);
            if (stream.named) {
                info.serviceId = c.entry->serviceId;
                info.serviceLabel = c.entry->label;
            }
            info.ensembleLabel = listing.ensembleLabel;
            info.name = name;
        } else {
            MpegStreamInfo& info = stream.mpeg;
            info.format = format;
            info.subchannelId = c.subchannelId;
            info.subchannelKbps = c.bytes / 3;
            info.firstHeader = c.firstHeader;
            if (stream.named) {
                info.serviceId = c.entry->serviceId;
                info.serviceLabel = c.entry->label;
            }
            info.ensembleLabel = listing.ensembleLabel;
            info.name = name;
        }
    }
    if (pass != nullptr) {
        pass->Finish();
    } else {
        reader->ReturnToMark();
        reader->ClearMark();
    }
    result.reader = std::make_unique<EnsembleReader>(std::move(reader), format, std::move(listing),
                                                     name, pass != nullptr, selection.report);
    return result;
}

// Fills a live input's window for format detection as its bytes arrive, until they tell or the
// wait ends.
void FillLive(ByteReader* reader) {
    for (std::size_t want = 2 * kEtiFrameBytes + 4;; want = std::min(2 * want, kDetectBytes)) {
        if (!reader->Fill(want) || want == kDetectBytes ||
            EtiReader::LooksLikeEti(reader->Window()) || LooksLikeEdi(reader->Window())) {
            return;
        }
    }
}

EnsembleOpenResult OpenReader(std::unique_ptr<ByteReader> reader,
                              const EnsembleSelection& selection, const std::string& name,
                              bool live) {
    if (selection.format != InputFormat::kAuto && selection.format != InputFormat::kEti &&
        selection.format != InputFormat::kEdi) {
        return Fail(OpenError::kInvalidOptions,
                    name +
                        ": several services are read from an ensemble (ETI-NI or EDI), not from " +
                        InputFormatName(selection.format) + " files");
    }
    std::optional<detail::LookAhead> pass;
    if (live) {
        pass.emplace(reader.get(), true, selection.waitSeconds);
        FillLive(reader.get());
    } else {
        reader->SetMark();
        reader->Fill(kDetectBytes);
    }
    if (reader->Failed()) {
        return Fail(OpenError::kUnreadableInput, name + ": read error: " + std::strerror(errno));
    }
    if (reader->Available() == 0) {
        if (pass && !pass->MayGoOn()) {
            return Fail(OpenError::kNotInTime, name + ": nothing arrived" + pass->Within());
        }
        return Fail(OpenError::kEmptyInput, name + ": the input is empty");
    }
    InputFormat format = selection.format;
    if (format == InputFormat::kAuto) {
        format = EtiReader::LooksLikeEti(reader->Window()) ? InputFormat::kEti
                 : LooksLikeEdi(reader->Window())          ? InputFormat::kEdi
                                                           : InputFormat::kAuto;
    }
    const bool found = format == InputFormat::kEdi ? LooksLikeEdi(reader->Window())
                                                   : EtiReader::LooksLikeEti(reader->Window());
    if (!found) {
        return Fail(OpenError::kUnknownFormat,
                    name + (format == InputFormat::kEdi
                                ? ": no EDI sync (an AF packet or PFT fragment) found"
                            : format == InputFormat::kEti
                                ? ": no ETI-NI frame sync (FSYNC) found"
                                : ": neither ETI-NI nor EDI: several services are read from an "
                                  "ensemble recording"));
    }
    return OpenEti(std::move(reader), selection, format, name, pass ? &*pass : nullptr);
}

}  // namespace

std::optional<std::uint32_t> ParseServiceId(const std::string& text) {
    std::string digits = text;
    const bool prefixed =
        digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (prefixed) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return std::nullopt;
    }
    if (!prefixed && digits.size() != 4 && digits.size() != 8) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

EnsembleReader::EnsembleReader(std::unique_ptr<ByteReader> reader, InputFormat format,
                               EnsembleListing listing, std::string name, bool live,
                               std::function<void(const std::string&)> report)
    : reader_(std::move(reader)),
      eti_(detail::MakeFrameReader(format, reader_.get())),
      format_(format),
      listing_(std::move(listing)),
      name_(std::move(name)),
      live_(live),
      report_(std::move(report)) {}

EtiResult EnsembleReader::Next(EtiFrame* frame) {
    const EtiResult result = eti_->Next(frame);
    if (result == EtiResult::kFrame) {
        clock_ += 1 + frame->lostBefore;
        // The ensemble is read once (the look-ahead used readers of its own): no line twice.
        if (frame->discontinuity && report_) {
            report_(detail::DiscontinuityLine(name_, *frame, clock_));
        }
    }
    return result;
}

const EdiCounters* EnsembleReader::Edi() const {
    const auto* edi = dynamic_cast<const EdiReader*>(eti_.get());
    return edi != nullptr ? &edi->Edi() : nullptr;
}

TransportCounters EnsembleReader::Transport() const {
    const ByteTransport* transport = reader_->Transport();
    return transport != nullptr ? transport->Counters() : TransportCounters{};
}

EnsembleOpenResult OpenEnsemble(const std::string& path, const EnsembleSelection& selection) {
    std::unique_ptr<ByteReader> reader;
    std::string message;
    if (IsIqInput(path, selection.format)) {
        const OpenError error =
            OpenIqInput(path, selection.iq, selection.waitSeconds, &reader, &message);
        if (error != OpenError::kOk) {
            return Fail(error, message);
        }
        EnsembleSelection frames = selection;
        frames.format = InputFormat::kEti;  // what the receiver delivers
        return OpenReader(std::move(reader), frames, path, /*live=*/true);  // never rewound
    }
    SourceOptions options;
    options.reconnect = selection.reconnect;
    options.report = selection.report;
    bool live = false;
    const OpenError error = detail::OpenPath(path, options, &reader, &live, &message);
    if (error != OpenError::kOk) {
        return Fail(error, message);
    }
    return OpenReader(std::move(reader), selection, path, live);
}

EnsembleOpenResult OpenEnsemble(std::vector<std::uint8_t> bytes, const EnsembleSelection& selection,
                                const std::string& name) {
    return OpenReader(std::make_unique<ByteReader>(std::move(bytes)), selection, name, false);
}

}  // namespace korvo::input

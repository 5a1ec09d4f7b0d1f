// One way of opening an ensemble for both kinds of source, so that a service is chosen, and
// refused, in the same words whatever audio it carries.
#include "input/source/detail/ensemble_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "input/edi/edi_reader.h"
#include "input/transport/byte_transport.h"
#include "input/transport/input_address.h"
#include "input/transport/network_source.h"
#include "input/transport/rf_input.h"
#include "text/ebu_latin.h"

namespace korvo::input::detail {
namespace {

std::string ListOf(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) {
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    }
    return text.empty() ? "none" : text;
}

// A label as a user's spelling of it is compared: without surrounding spaces, and lower case for
// ASCII and the Latin letters of DAB labels (U+00C0 to U+017F, Latin-1 and Latin Extended-A), so
// " radio 1 " finds "Radio 1". Bytes that are no UTF-8 stay as they are.
std::string LabelKey(const std::string& label) {
    const std::size_t first = label.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    const std::string_view text =
        std::string_view(label).substr(first, label.find_last_not_of(' ') - first + 1);
    std::string key;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80          ? 1
                                   : (lead >> 5) == 0x6 ? 2
                                   : (lead >> 4) == 0xE ? 3
                                                        : 0;
        if (length == 0 || i + length > text.size() ||
            (length > 1 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) ||
            (length > 2 && (static_cast<unsigned char>(text[i + 2]) & 0xC0) != 0x80)) {
            key.push_back(text[i++]);  // past the Latin ranges or no UTF-8: compared as it is
            continue;
        }
        char32_t cp = length == 1   ? lead
                      : length == 2 ? ((lead & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu)
                                    : ((lead & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) |
                                          (text[i + 2] & 0x3Fu);
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) {
            cp += 0x20;
        } else if (cp == 0x178) {
            cp = 0xFF;  // the one upper-case letter of Extended-A whose lower case is in Latin-1
        } else if ((cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177)) {
            cp |= 1;  // pairs from an even upper-case letter
        } else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
            cp += cp & 1;  // pairs from an odd upper-case letter
        }
        AppendUtf8(cp, &key);
        i += length;
    }
    return key;
}

// The services a --service label names: those whose label matches, else those whose short label
// does (a service's own label is the better match when both name someone).
std::vector<const ServiceEntry*> ServicesLabelled(const EnsembleListing& listing,
                                                  const std::string& wanted) {
    const std::string key = LabelKey(wanted);
    std::vector<const ServiceEntry*> found;
    for (const bool shortLabels : {false, true}) {
        for (const ServiceEntry& entry : listing.services) {
            const std::string& label = shortLabels ? entry.shortLabel : entry.label;
            if (!key.empty() && LabelKey(label) == key) {
                found.push_back(&entry);
            }
        }
        if (!found.empty()) {
            break;
        }
    }
    return found;
}

std::string ServiceText(const ServiceEntry& entry) {
    char sid[16];
    std::snprintf(sid, sizeof sid, "0x%04X", entry.serviceId);
    return (entry.label.empty() ? std::string("(no label)") : entry.label) + " (SId " + sid +
           ", sub-channel " +
           (entry.subchannelId < 0 ? std::string("unknown") : std::to_string(entry.subchannelId)) +
           ")";
}

}  // namespace

OpenError OpenPath(const std::string& path, const SourceOptions& options,
                   std::unique_ptr<ByteReader>* reader, bool* live, std::string* message) {
    message->clear();
    if (IsIqInput(path, options.format)) {
        *live = true;
        return OpenIqInput(path, options.iq, options.waitSeconds, reader, message);
    }
    InputAddress address;
    if (!ParseInputAddress(path, &address, message)) {
        return OpenError::kUnreadableInput;
    }
    *live = true;
    switch (address.kind) {
        case InputKind::kStdin: {
            struct stat st {};
            if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
                *live = false;  // a file given as stdin: read as a file, if only once
                *reader = std::make_unique<ByteReader>(stdin, -1, false);
            } else {
                *reader = std::make_unique<ByteReader>(
                    std::make_unique<FdTransport>(STDIN_FILENO, false, "stdin"));
            }
            return OpenError::kOk;
        }
        case InputKind::kTcp: {
            TcpOptions tcp;
            tcp.reconnect = options.reconnect;
            tcp.report = options.report;
            auto transport = ConnectTcp(address, tcp, message);
            if (!transport) {
                return OpenError::kUnreadableInput;
            }
            *reader = std::make_unique<ByteReader>(std::move(transport));
            return OpenError::kOk;
        }
        case InputKind::kUdp: {
            // The datagrams are read back to back, which ETI-NI (a frame per datagram) and EDI
            // (AF packets or PFT fragments) both survive: the EDI reader finds each unit's sync.
            // A decoder that wants the datagram boundaries takes the UdpReceiver itself.
            auto receiver = UdpReceiver::Open(address, message);
            if (!receiver) {
                return OpenError::kUnreadableInput;
            }
            *reader = std::make_unique<ByteReader>(
                std::make_unique<DatagramByteTransport>(std::move(receiver)));
            return OpenError::kOk;
        }
        case InputKind::kFile:
            break;
    }
    *live = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *message = path + ": no such file";
            return OpenError::kMissingInput;
        }
        *message = path + ": " + std::strerror(errno);
        return OpenError::kUnreadableInput;
    }
    if (S_ISDIR(st.st_mode)) {
        *message = path + ": is a directory";
        return OpenError::kUnreadableInput;
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or a device: read as the bytes arrive, like stdin.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *message = path + ": cannot open: " + std::strerror(errno);
            return OpenError::kUnreadableInput;
        }
        *live = true;
        *reader = std::make_unique<ByteReader>(std::make_unique<FdTransport>(fd, true, path));
        return OpenError::kOk;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *message = path + ": cannot open: " + std::strerror(errno);
        return OpenError::kUnreadableInput;
    }
    if (st.st_size == 0) {
        std::fclose(file);
        *message = path + ": the file is empty";
        return OpenError::kEmptyInput;
    }
    *reader = std::make_unique<ByteReader>(file, static_cast<std::int64_t>(st.st_size), true);
    return OpenError::kOk;
}

SourceOptions FramesFormat(const std::string& path, const SourceOptions& options) {
    SourceOptions frames = options;
    if (IsIqInput(path, options.format)) {
        frames.format = InputFormat::kEti;
    }
    return frames;
}

OpenError OpenPath(const std::string& path, std::unique_ptr<ByteReader>* reader,
                   std::string* message) {
    bool live = false;
    return OpenPath(path, SourceOptions{}, reader, &live, message);
}

namespace {

constexpr std::int64_t kEtiBytesPerSecond = kEtiFrameBytes * 1000 / 24;

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

LookAhead::LookAhead(ByteReader* reader, bool live, double waitSeconds)
    : reader_(reader), rewinds_(reader->CanRewind()) {
    if (waitSeconds < 0 && live) {
        waitSeconds = kDefaultLiveWaitSeconds;
    }
    waitSeconds_ = waitSeconds;
    if (waitSeconds >= 0) {
        maxPosition_ = static_cast<std::int64_t>(waitSeconds * kEtiBytesPerSecond);
        if (live) {
            deadline_ =
                TransportClock::now() + std::chrono::duration_cast<TransportClock::duration>(
                                            std::chrono::duration<double>(waitSeconds));
        }
    }
    if (ByteTransport* transport = reader->Transport(); transport != nullptr) {
        transport->SetDeadline(deadline_);
    }
    reader_->SetMark();
    markPosition_ = reader_->Position();
}

void LookAhead::DetectionDone() {
    if (rewinds_) {
        reader_->ClearMark();
    }
}

void LookAhead::Restart() {
    if (rewinds_) {
        reader_->Rewind();
    } else {
        reader_->ReturnToMark();
    }
}

void LookAhead::Bound() {
    if (!rewinds_ && reader_->Position() - markPosition_ > kMaxHeldBytes) {
        reader_->ClearMark();
        reader_->SetMark();
        markPosition_ = reader_->Position();
    }
}

void LookAhead::Finish() {
    Restart();
    reader_->ClearMark();
    if (ByteTransport* transport = reader_->Transport(); transport != nullptr) {
        transport->SetDeadline(std::nullopt);
    }
}

bool LookAhead::MayGoOn() const {
    return (maxPosition_ < 0 || reader_->Position() < maxPosition_) &&
           (!deadline_ || TransportClock::now() < *deadline_);
}

std::string LookAhead::Within() const {
    return Limited() ? " within " + SecondsText(waitSeconds_) : std::string();
}

std::unique_ptr<EnsembleFrameReader> MakeFrameReader(InputFormat format, ByteReader* reader) {
    if (format == InputFormat::kEdi) {
        return std::make_unique<EdiReader>(reader);
    }
    return std::make_unique<EtiReader>(reader);
}

std::ptrdiff_t EnsembleScan::SizeOf(int subchannelId) const {
    for (std::size_t i = 0; i < subchannels.size(); ++i) {
        if (subchannels[i] == subchannelId) {
            return static_cast<std::ptrdiff_t>(sizes[i]);
        }
    }
    return -1;
}

void EnsembleScan::NoteStartTime(int framesBefore) {
    const std::optional<EnsembleTime>& time = fic.Time();
    if (startUtcMs || !time) {
        return;
    }
    constexpr std::int64_t kUnixEpochMjd = 40587;
    constexpr std::int64_t kFrameMs = 24;
    startUtcMs = (time->modifiedJulianDay - kUnixEpochMjd) * 86400000LL + time->hours * 3600000LL +
                 time->minutes * 60000LL + time->seconds * 1000LL + time->milliseconds -
                 framesBefore * kFrameMs;
}

void ScanEnsemble(ByteReader* reader, InputFormat format, EnsembleScan* scan) {
    reader->ReturnToMark();
    const std::unique_ptr<EnsembleFrameReader> eti = MakeFrameReader(format, reader);
    EtiFrame frame;
    // The layout of the frame just read, and how many frames in a row have had it.
    std::vector<int> ids;
    std::vector<std::size_t> sizes;
    int run = 0;
    int bestRun = 0;
    for (int n = 0; n < kScanFrames && eti->Next(&frame) == EtiResult::kFrame; ++n) {
        scan->sawFrame = true;
        if (!frame.headerOk) {
            continue;
        }
        bool same = run > 0 && static_cast<std::size_t>(frame.streamCount) == ids.size();
        for (int i = 0; same && i < frame.streamCount; ++i) {
            same =
                ids[i] == frame.streams[i].subchannelId && sizes[i] == frame.streams[i].data.size();
        }
        if (!same) {
            ids.clear();
            sizes.clear();
            for (int i = 0; i < frame.streamCount; ++i) {
                ids.push_back(frame.streams[i].subchannelId);
                sizes.push_back(frame.streams[i].data.size());
            }
            run = 0;
        }
        ++run;
        // The layout that held longest; a lone damaged frame (a short stream item that passed
        // its CRC) does not make it.
        if (run > bestRun && !ids.empty()) {
            bestRun = run;
            scan->subchannels = ids;
            scan->sizes = sizes;
        }
        scan->fic.DecodeFic(frame.fic);
        scan->NoteStartTime(n);
        if (scan->fic.Complete() && bestRun >= kConsistentFrames && scan->TimeSettled(n + 1)) {
            break;
        }
    }
    reader->ReturnToMark();
}

bool ChoosesStream(const SourceOptions& options) {
    return options.subchannelId || options.serviceId || !options.serviceLabel.empty();
}

OpenError ChooseSubchannels(const EnsembleScan& scan, const EnsembleListing& listing,
                            const SourceOptions& options, ServiceKind kind, const std::string& name,
                            std::vector<int>* subchannels, std::string* message,
                            const std::string& within) {
    message->clear();
    subchannels->clear();
    if (!ChoosesStream(options)) {
        for (const ServiceEntry& entry : listing.services) {
            if (entry.kind == kind) {
                subchannels->push_back(entry.subchannelId);
            }
        }
        return OpenError::kOk;
    }
    if (options.subchannelId) {
        if (scan.SizeOf(*options.subchannelId) < 0) {
            *message = name + ": sub-channel " + std::to_string(*options.subchannelId) +
                       " is not in the ensemble" + within +
                       " (sub-channels: " + ListOf(scan.subchannels) + ")";
            return OpenError::kUnknownSubchannel;
        }
        subchannels->push_back(*options.subchannelId);
        return OpenError::kOk;
    }
    std::vector<const ServiceEntry*> named;
    if (options.serviceId) {
        for (const ServiceEntry& entry : listing.services) {
            if (entry.serviceId == *options.serviceId) {
                named.push_back(&entry);
                break;
            }
        }
    }
    if (named.empty() && !options.serviceLabel.empty()) {
        named = ServicesLabelled(listing, options.serviceLabel);
    }
    if (named.empty()) {
        char sid[16];
        std::snprintf(sid, sizeof sid, "0x%04X", options.serviceId.value_or(0));
        const std::string what = options.serviceId && options.serviceLabel.empty()
                                     ? std::string("SId ") + sid
                                     : "\"" + options.serviceLabel + "\"";
        *message = name + ": no service " + what + " in the ensemble" + within + " (try --list)";
        return OpenError::kUnknownService;
    }
    if (named.size() > 1) {
        std::string list;
        for (const ServiceEntry* entry : named) {
            list += (list.empty() ? "" : ", ") + ServiceText(*entry);
        }
        *message = name + ": \"" + options.serviceLabel + "\" names " +
                   std::to_string(named.size()) + " services: " + list +
                   "; choose one by its SId or sub-channel";
        return OpenError::kAmbiguousService;
    }
    subchannels->push_back(named.front()->subchannelId);
    return OpenError::kOk;
}

std::string DiscontinuityLine(const std::string& name, const EtiFrame& frame, std::int64_t clock) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the frame counter jumps from %d to %d after %.2f s of the input: taken as a "
                  "discontinuity, no time for it",
                  frame.previousFct, frame.fct, static_cast<double>(clock - 1) * 0.024);
    return name + ": " + text;
}

}  // namespace korvo::input::detail

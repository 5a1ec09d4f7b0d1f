// korvo-split: a recording in, the DAB+ audio of one service out, through the Korvo Splitter;
// or, with --all or several services, one file per service from one read of the ensemble.
//
// Exit status: 0 done; 1 an error (one line on stderr); 2 a usage error; 128 + the signal number
// after SIGINT/SIGTERM/SIGHUP, with the output completed up to that point (before the input is
// open the signal ends the program at once, which a shell reports with the same number); 141
// (128 + SIGPIPE) when the reader of the output pipe went away, every other output completed.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/korvo-split/progress.h"
#include "apps/korvo-split/split_options.h"
#include "host/jobs/ensemble_job.h"
#include "host/jobs/event_log.h"
#include "host/jobs/graph_job.h"
#include "host/jobs/listing_json.h"
#include "host/jobs/restartable_source.h"
#include "host/jobs/run_tally.h"
#include "host/jobs/split_job.h"
#include "host/jobs/stop_signal.h"
#include "host/pad/service_file_name.h"
#include "input/source/ensemble_reader.h"
#include "input/transport/rf_input.h"

using namespace korvo::host;

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "korvo-split: %s\n", message.c_str());
    return 1;
}

// --events, open for the whole run.
EventLog g_events;

// The broadcast time of a live ensemble as the probe last saw it: the time of the first super
// frame to within the probe's wait. A recording's is the time of its end, so it has none.
std::optional<std::int64_t> LiveBroadcastMs(bool live,
                                            const std::optional<korvo::input::EnsembleTime>& t) {
    if (!live || !t) {
        return std::nullopt;
    }
    constexpr std::int64_t kUnixEpochMjd = 40587;
    return (t->modifiedJulianDay - kUnixEpochMjd) * 86400000LL + t->hours * 3600000LL +
           t->minutes * 60000LL + t->seconds * 1000LL + t->milliseconds;
}

// Connection events of a network input (a lost connection, a reconnect attempt) and jumps of the
// input's frame counter: one line each.
void ReportConnectionEvent(const std::string& line) {
    if (g_events.IsOpen()) {
        g_events.Write("connection", "", std::nullopt, 0, ", \"message\": " + JsonString(line));
    }
    // The progress line may stand in the terminal's last line: clear it first.
    std::fprintf(stderr, "%skorvo-split: %s\n", isatty(STDERR_FILENO) != 0 ? "\r\033[K" : "",
                 line.c_str());
}

korvo::input::SourceOptions SourceOptionsFor(const SplitOptions& o) {
    korvo::input::SourceOptions so;
    so.format = o.inputFormat;
    so.subchannelId = o.subchannel;
    so.bitrateKbps = o.bitrateKbps;
    so.rsEnabled = !o.noFec;
    so.waitSeconds = o.waitSeconds;
    so.reconnect = o.reconnect;
    so.report = ReportConnectionEvent;
    so.iq = o.iq;
    so.iq.tuner.report = ReportConnectionEvent;
    return so;
}

// True when both paths name one existing file (through links too).
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return a != "-" && b != "-" && std::filesystem::equivalent(a, b, ec) && !ec;
}

// What an output path names: the device and inode of an existing file (links followed; "-" is
// whatever stdout is), else the absolute path with "." and ".." and the links of its existing
// part resolved, and a link to a file not yet there followed to its target: what the file will be
// once it is created.
struct OutputIdentity {
    bool exists = false;
    bool characterDevice = false;  // /dev/null, a terminal: a second writer replaces nothing
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
};

OutputIdentity IdentityOf(const std::string& path) {
    OutputIdentity id;
    struct stat st {};
    if ((path == "-" ? ::fstat(STDOUT_FILENO, &st) : ::stat(path.c_str(), &st)) == 0) {
        id.exists = true;
        id.characterDevice = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // A link to a file not yet created names that file: follow it (a chain of them too; a loop
    // ends with the hops) before resolving the existing part.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code linkError;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(absolute, linkError))) {
            break;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(absolute, linkError);
        if (linkError) {
            break;
        }
        absolute = target.is_absolute() ? target : absolute.parent_path() / target;
    }
    const auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    id.path = (ec ? absolute.lexically_normal() : resolved).string();
    return id;
}

// True when writing both paths would put two outputs into one file.
bool SameOutput(const std::string& a, const std::string& b) {
    if (a == "-" || b == "-") {
        if (a == b) {
            return true;
        }
    }
    const OutputIdentity x = IdentityOf(a);
    const OutputIdentity y = IdentityOf(b);
    if (x.exists != y.exists) {
        return false;
    }
    if (x.exists) {
        return !x.characterDevice && x.device == y.device && x.inode == y.inode;
    }
    return x.path == y.path;
}

// The outputs of a run, checked against each other before anything is written: the later one
// would replace the earlier one's bytes. One line for the user, or empty when they are apart.
std::string CollidingOutputs(const SplitOptions& o, const std::string& dumpPath,
                             const std::string& slideLogPath) {
    struct Named {
        const char* what;
        const std::string* path;
    };
    const Named outputs[] = {{"the output", &o.output},
                             {"the statistics", &o.statsPath},
                             {"the dump", &dumpPath},
                             {"the label changes", &o.dlsPath},
                             {"the slide directory", &o.slidesDir},
                             {"the slide log", &slideLogPath}};
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
            const std::string& first = *outputs[i].path;
            const std::string& second = *outputs[j].path;
            if (first.empty() || second.empty() || !SameOutput(first, second)) {
                continue;
            }
            const auto shown = [](const std::string& path) {
                return path == "-" ? std::string("(stdout)") : path;
            };
            return std::string(outputs[i].what) + " " + shown(first) + " and " + outputs[j].what +
                   " " + shown(second) + " are one file; choose another for one of them";
        }
    }
    return {};
}

std::string OffsetText(int minutes) {
    char text[16];
    const int magnitude = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

void PrintListing(const korvo::input::EnsembleListing& listing) {
    std::printf("Ensemble %s",
                listing.ensembleLabel.empty() ? "(no label)" : listing.ensembleLabel.c_str());
    if (listing.ensembleId) {
        std::printf(" (EId 0x%04X", *listing.ensembleId);
        if (!listing.ensembleShortLabel.empty()) {
            std::printf(", short \"%s\"", listing.ensembleShortLabel.c_str());
        }
        if (listing.extendedCountryCode) {
            std::printf(", ECC 0x%02X", *listing.extendedCountryCode);
        }
        if (listing.localTimeOffsetMinutes) {
            std::printf(", LTO %s", OffsetText(*listing.localTimeOffsetMinutes).c_str());
        }
        std::printf(")");
    }
    if (listing.ensembleExtendedLabel) {
        std::printf(", extended \"%s\"", listing.ensembleExtendedLabel->label.c_str());
    }
    if (listing.time) {
        std::printf("\nTime %s", korvo::input::FormatUtc(*listing.time).c_str());
        if (listing.localTimeOffsetMinutes) {
            std::printf(
                " (local %s)",
                korvo::input::FormatLocal(*listing.time, *listing.localTimeOffsetMinutes).c_str());
        }
    }
    // PAD stays the last column, as scripts read it.
    std::printf("\n%-18s %-10s %-10s %-6s %-7s %-5s %-8s %-17s %s\n", "label", "short", "SId",
                "subch", "kbit/s", "type", "protect", "PTy", "PAD");
    for (const auto& s : listing.services) {
        // The slideshow only when the ensemble's FIG 0/13 names it; "-" when it names none.
        const char* pty = korvo::input::ProgrammeTypeName(s.programmeType);
        std::printf("%-18s %-10s 0x%-8X %-6s %-7s %-5s %-8s %-17s %s",
                    s.label.empty() ? "-" : s.label.c_str(),
                    s.shortLabel.empty() ? "-" : s.shortLabel.c_str(), s.serviceId,
                    s.subchannelId < 0 ? "-" : std::to_string(s.subchannelId).c_str(),
                    s.bitrateKbps == 0 ? "-" : std::to_string(s.bitrateKbps).c_str(),
                    s.dabPlus ? "DAB+" : "DAB", s.protection.empty() ? "-" : s.protection.c_str(),
                    s.programmeType > 0 && pty != nullptr ? pty : "-",
                    s.slideshow ? "slideshow" : "-");
        // After the PAD column, so that scripts reading it by position still find it.
        if (s.extendedLabel) {
            std::printf("  extended \"%s\"", s.extendedLabel->label.c_str());
        }
        std::printf("\n");
    }
    for (const auto& s : listing.dataServices) {
        std::printf("data: %s (SId %s)", s.label.empty() ? "-" : s.label.c_str(),
                    korvo::host::ServiceIdText(s.serviceId).c_str());
        for (const auto& c : s.components) {
            std::printf(", %s",
                        c.mode == korvo::input::ComponentMode::kPacketData ? "packet" : "stream");
            if (c.subchannelId >= 0) {
                std::printf(" sub-channel %d", c.subchannelId);
            }
            if (c.packetAddress >= 0) {
                std::printf(" address %d", c.packetAddress);
            }
            if (c.type >= 0) {
                std::printf(" DSCTy %d", c.type);
            }
        }
        if (s.extendedLabel) {
            std::printf(", extended \"%s\"", s.extendedLabel->label.c_str());
        }
        std::printf("\n");
    }
}

int ListMain(const SplitOptions& o) {
    korvo::input::EnsembleListing listing;
    std::string message;
    const korvo::input::OpenError result =
        korvo::input::ListServices(o.input, SourceOptionsFor(o), &listing, &message);
    if (result != korvo::input::OpenError::kOk) {
        return Fail(message);
    }
    if (o.json) {
        std::printf("%s\n", korvo::host::ListingJson(listing).c_str());
    } else {
        PrintListing(listing);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return Fail("cannot write the service list to stdout");
    }
    return 0;
}

// Without -s or --service the first DAB+ service is taken; the user hears which.
void TellChosenService(const korvo::input::StreamInfo& info) {
    std::string what;
    if (info.serviceId) {
        char sid[16];
        std::snprintf(sid, sizeof sid, "0x%04X", *info.serviceId);
        what = (info.serviceLabel.empty() ? std::string("(no label)") : info.serviceLabel) +
               " (SId " + sid + ", sub-channel " + std::to_string(info.subchannelId) +
               "), the first DAB+ service";
    } else {
        what = "sub-channel " + std::to_string(info.subchannelId) +
               ", the first that carries DAB+ audio (the recording names no services)";
    }
    std::fprintf(stderr,
                 "korvo-split: no service chosen, taking %s; --service or -s chooses another "
                 "(--list shows them)\n",
                 what.c_str());
}

korvo::input::OpenResult OpenSource(const SplitOptions& o) {
    korvo::input::SourceOptions so = SourceOptionsFor(o);
    // A label may look like an SId ("CAFE"): the source tries the SId first and the label after
    // it, in one pass, so that a live input read only once finds either.
    if (!o.service.empty()) {
        so.serviceId = ParseServiceId(o.service);
        so.serviceLabel = o.service;
    }
    return korvo::input::OpenSuperFrameSource(o.input, so);
}

// The file extension of a service's output in a directory.
// The segments of one service under `root` (--segment), named by `stem`: cut by the ensemble's
// own time of the first frame where it sent one (a recording's too), else by `time` of a live
// input, else by the wall clock (live) or the stream's time from midnight 1970 (a file).
SegmentSettings SegmentsFor(const SplitOptions& o, const std::filesystem::path& root,
                            const std::string& stem, const std::string& extension, bool live,
                            const std::optional<korvo::input::EnsembleTime>& time,
                            const std::optional<std::int64_t>& startUtcMs) {
    SegmentSettings segment;
    segment.seconds = o.segmentSeconds;
    segment.serviceDir = (root / stem).string();
    segment.extension = extension;
    segment.retentionRoot = root.string();
    segment.keepDays = o.keepDays;
    segment.keepBytes = o.keepBytes;
    segment.live = live;
    segment.originMs = startUtcMs ? startUtcMs : LiveBroadcastMs(live, time);
    segment.notice = [](const std::string& line) {
        std::fprintf(stderr, "korvo-split: %s\n", line.c_str());
    };
    return segment;
}

const char* ExtensionFor(korvo::input::ServiceKind kind, Container container) {
    if (kind == korvo::input::ServiceKind::kDabMpegAudio) {
        return container == Container::kWav ? ".wav" : ".mp2";
    }
    switch (container) {
        case Container::kWav:
            return ".wav";
        case Container::kLoas:
            return ".loas";
        case Container::kM4a:
            return ".m4a";
        case Container::kRaw:
            break;
    }
    return ".aac";
}

std::string Describe(const korvo::input::EnsembleStream& stream) {
    return stream.named ? korvo::input::DescribeService(stream.service)
                        : "sub-channel " + std::to_string(stream.service.subchannelId);
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "korvo-split: warning: %s\n", message.c_str());
}

// A recording cut off in the middle of its last ETI frame: that frame is left out, and said so.
void WarnOfCutFrame(const korvo::input::SourceTotals& input) {
    if (input.etiCutFrameBytes > 0) {
        Warn("the input ends " + std::to_string(input.etiCutFrameBytes) +
             " bytes into an ETI frame; that last frame is incomplete and was left out");
    }
}

// One summary line for each service written, as a single run has it, and one for them all.
void PrintServiceSummaries(const std::vector<ServiceTask>& tasks,
                           const std::vector<ServiceResult>& results, const std::string& name,
                           const std::string& directory, bool interrupted) {
    TallyingSource::Counts total;
    double seconds = 0;
    std::int64_t syncLosses = 0;
    bool rsEnabled = false;
    std::size_t written = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const ServiceResult& r = results[i];
        if (r.status != ServiceStatus::kWritten || !r.begun) {
            continue;
        }
        ++written;
        const std::string output = tasks[i].outputPath;
        if (tasks[i].stream.kind == korvo::input::ServiceKind::kDabMpegAudio) {
            const double frameSeconds = r.mpeg.stream.firstHeader.sampleRateHz > 0
                                            ? 1152.0 / r.mpeg.stream.firstHeader.sampleRateHz
                                            : 0.024;
            const double audio = static_cast<double>(r.mpeg.output.frames) * frameSeconds;
            seconds += audio;
            char line[64];
            std::snprintf(line, sizeof line, "%.1f s", audio);
            std::fprintf(stderr, "%s: %s to %s, %llu MPEG frames, %llu CRC failures%s\n",
                         Describe(tasks[i].stream).c_str(), line, output.c_str(),
                         static_cast<unsigned long long>(r.mpeg.output.frames),
                         static_cast<unsigned long long>(r.mpeg.output.crcFailures),
                         interrupted ? ", interrupted" : "");
            continue;
        }
        const SplitStats& stats = r.superFrames;
        std::fprintf(stderr, "%s\n",
                     SummaryLine(stats.stream, r.counts, stats.writtenSeconds, output,
                                 stats.input.superFrameSyncLosses, interrupted)
                         .c_str());
        total.superFrames += r.counts.superFrames;
        total.accepted += r.counts.accepted;
        total.lostToRs += r.counts.lostToRs;
        total.rejected += r.counts.rejected;
        total.missing += r.counts.missing;
        seconds += stats.writtenSeconds;
        syncLosses += stats.input.superFrameSyncLosses;
        rsEnabled = rsEnabled || stats.stream.rsEnabled;
    }
    if (written < 2) {
        return;  // the one line says it all
    }
    korvo::input::StreamInfo all;
    all.serviceLabel = name;
    all.rsEnabled = rsEnabled;
    std::fprintf(stderr, "%s\n",
                 SummaryLine(all, total, seconds, directory, syncLosses, interrupted).c_str());
}

// --all, several services, or a DAB (MPEG Layer II) service: one read of the ensemble, one
// output per service. `singleOutput`: the one chosen service goes to -o as given (a file).
int EnsembleMain(const SplitOptions& o, const char* program, bool singleOutput) {
    if (!o.statsPath.empty() && SameFile(o.input, o.statsPath)) {
        return Fail("refusing to write over the input " + o.input + "; choose another file");
    }
    korvo::input::EnsembleSelection selection;
    selection.format = o.inputFormat;
    selection.subchannelIds = o.subchannels;
    selection.services = o.services;
    selection.rsEnabled = !o.noFec;
    selection.waitSeconds = o.waitSeconds;
    selection.reconnect = o.reconnect;
    selection.report = ReportConnectionEvent;
    selection.iq = o.iq;
    selection.iq.tuner.report = ReportConnectionEvent;
    auto opened = korvo::input::OpenEnsemble(o.input, selection);
    if (opened.error != korvo::input::OpenError::kOk || !opened.reader) {
        return Fail(opened.message.empty() ? "cannot open " + o.input : opened.message);
    }
    // Chosen by name, a service without audio has failed; among all of them it is only noted.
    const bool chosen = !o.subchannels.empty() || !o.services.empty();
    int status = 0;
    EnsembleStats stats;
    stats.ensembleLabel = opened.reader->Listing().ensembleLabel;
    stats.ensembleId = opened.reader->Listing().ensembleId;
    stats.inputName = o.input;
    stats.inputFormat = opened.reader->Format();
    auto serviceStats = [](const korvo::input::ServiceEntry& service, bool named) {
        ServiceStats entry;
        if (named) {
            entry.serviceId = service.serviceId;
        }
        entry.label = service.label;
        entry.subchannelId = service.subchannelId;
        entry.kind = service.kind;
        return entry;
    };
    for (const auto& skipped : opened.skipped) {
        Warn(skipped.reason + "; not written");
        if (chosen) {
            status = 1;
        }
        ServiceStats entry = serviceStats(skipped.service, skipped.service.serviceId != 0);
        entry.status = "no audio";
        entry.message = skipped.reason;
        stats.services.push_back(std::move(entry));
    }

    std::vector<ServiceTask> tasks;
    // --segment and --events of each service, by its output's name.
    struct OutputLogging {
        SegmentSettings segment;
        std::string service;
        std::optional<std::int64_t> broadcastOriginMs;
    };
    std::map<std::string, OutputLogging> logging;
    const std::filesystem::path dir = o.output;
    for (const auto& stream : opened.streams) {
        ServiceTask task;
        task.stream = stream;
        const bool mpeg = stream.kind == korvo::input::ServiceKind::kDabMpegAudio;
        if (!mpeg && o.containerMp2) {
            return Fail(Describe(stream) +
                        " is a DAB+ service: --container mp2 holds DAB (MPEG Layer II) audio; "
                        "choose raw, wav, loas or m4a");
        }
        task.container = o.container;
        if (mpeg && o.container != Container::kWav) {
            if (singleOutput && o.container != Container::kRaw) {
                std::fprintf(stderr,
                             "korvo-split: %s is a DAB (MPEG Layer II) service: it is written as "
                             "MP2 (raw, e.g. -o x.mp2) or as WAV, not as %s\n",
                             Describe(stream).c_str(),
                             o.container == Container::kLoas ? "LOAS" : "M4A");
                return 2;
            }
            task.container = Container::kRaw;  // its frames as they come: .mp2
        }
        if (singleOutput) {
            task.outputPath = o.output;
            task.dlsPath = o.dlsPath;
            task.slidesDir = o.slidesDir;
            if (o.segmentSeconds > 0) {
                // Its folder beside the -o name, as a single DAB+ service's.
                std::filesystem::path root = std::filesystem::path(o.output).parent_path();
                if (root.empty()) {
                    root = ".";
                }
                const std::optional<std::uint32_t> sid =
                    stream.named ? std::optional<std::uint32_t>(stream.service.serviceId)
                                 : std::nullopt;
                const std::string stem =
                    ServiceFileStem(sid, stream.service.label, stream.service.subchannelId);
                OutputLogging& log = logging[task.outputPath];
                log.service = stem;
                log.broadcastOriginMs =
                    LiveBroadcastMs(opened.reader->Live(), opened.reader->Listing().time);
                log.segment = SegmentsFor(o, root, stem, ExtensionFor(stream.kind, task.container),
                                          opened.reader->Live(), opened.reader->Listing().time,
                                          opened.reader->Listing().startUtcMs);
                log.segment.retentionRoot.clear();  // its own folder alone
                task.dlsPath = o.dls ? "segments" : "";
                task.slidesDir = o.slides ? "segments" : "";
            }
        } else {
            const std::optional<std::uint32_t> sid =
                stream.named ? std::optional<std::uint32_t>(stream.service.serviceId)
                             : std::nullopt;
            const std::string stem =
                ServiceFileStem(sid, stream.service.label, stream.service.subchannelId);
            task.outputPath = (dir / (stem + ExtensionFor(stream.kind, task.container))).string();
            OutputLogging& log = logging[task.outputPath];
            log.service = stem;
            log.broadcastOriginMs =
                LiveBroadcastMs(opened.reader->Live(), opened.reader->Listing().time);
            if (o.segmentSeconds > 0) {
                log.segment = SegmentsFor(o, dir, stem, ExtensionFor(stream.kind, task.container),
                                          opened.reader->Live(), opened.reader->Listing().time,
                                          opened.reader->Listing().startUtcMs);
            }
            if (o.dls) {
                task.dlsPath = (dir / (stem + ".dls.jsonl")).string();
            }
            if (o.slides) {
                task.slidesDir = (dir / (stem + ".slides")).string();
            }
        }
        tasks.push_back(std::move(task));
    }
    if (singleOutput && o.dump) {
        return Fail("--dump is the splitter's, and a DAB (MPEG Layer II) service has none");
    }
    if (tasks.empty()) {
        return Fail("no chosen service of " + o.input + " has audio, so nothing was written");
    }
    // Checked before the directory is made, so that a refused run leaves nothing behind.
    for (const ServiceTask& task : tasks) {
        const std::string slideLog =
            task.slidesDir.empty() ? "" : task.slidesDir + "/" + SlideDirectory::kLogName;
        for (const std::string* path : {&task.outputPath, &task.dlsPath, &slideLog}) {
            if (!path->empty() && SameFile(o.input, *path)) {
                return Fail("refusing to write over the input " + o.input +
                            "; choose another directory");
            }
            if (!o.statsPath.empty() && !singleOutput && !path->empty() &&
                SameOutput(o.statsPath, *path)) {
                std::fprintf(stderr,
                             "korvo-split: the statistics %s and the output %s are one file; "
                             "choose another for one of them\n",
                             o.statsPath.c_str(), path->c_str());
                return 2;
            }
        }
    }

    if (!singleOutput) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!std::filesystem::is_directory(dir)) {
            return Fail("cannot create the directory " + o.output +
                        (ec ? ": " + ec.message() : ": a file of that name is in the way"));
        }
    }
    InstallStopHandlers();
    EnsembleJobSettings settings;
    settings.configureOutput = [&logging, &o](const ServiceTask& task, JobSettings& output) {
        output.silenceSeconds = o.silenceSeconds;
        const auto found = logging.find(task.outputPath);
        if (found == logging.end()) {
            return;
        }
        output.segment = found->second.segment;
        output.events = g_events.IsOpen() ? &g_events : nullptr;
        output.eventService = found->second.service;
        output.broadcastOriginMs = found->second.broadcastOriginMs;
    };
    settings.outputFormat = o.outputFormat;
    settings.payload = !o.noPayload;
    settings.fast = o.fast;
    settings.threads = o.threads;
    settings.pcm = o.pcm;
    settings.graph.modulePath = o.modulePath;
    settings.graph.executablePath = program;
    if (o.durationSeconds > 0) {
        settings.durationSuperFrames = SuperFramesForDuration(o.durationSeconds);
        settings.durationSeconds = o.durationSeconds;
    }
    const std::string servicesName =
        std::to_string(tasks.size()) + (tasks.size() == 1 ? " service" : " services");
    ProgressLine progress(!o.quiet, servicesName, opened.reader->Live());
    settings.progress = &progress;
    settings.followCounts = [&progress](const std::vector<const TallyingSource*>& services) {
        progress.Follow(services);
    };
    std::vector<ServiceResult> results;
    std::string error;
    const JobResult result =
        RunEnsembleJob(std::move(opened.reader), tasks, settings, results, stats.input, error);
    // A segmented service is written into its folder: the summary and --stats name that.
    for (ServiceTask& task : tasks) {
        const auto found = logging.find(task.outputPath);
        if (found != logging.end() && found->second.segment.seconds > 0) {
            task.outputPath = found->second.segment.serviceDir + "/";
        }
    }

    if (result == JobResult::kFailed) {
        status = Fail(error);
    } else if (result == JobResult::kInterrupted) {
        status = 128 + StopSignal();
    }
    bool anyWritten = false;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const ServiceTask& task = tasks[i];
        const ServiceResult& r = results[i];
        ServiceStats entry = serviceStats(task.stream.service, task.stream.named);
        entry.kind = task.stream.kind;
        entry.file = r.begun ? task.outputPath : "";
        entry.superFrames = r.superFrames;
        entry.mpeg = r.mpeg;
        entry.message = r.message;
        switch (r.status) {
            case ServiceStatus::kWritten:
                entry.status = "written";
                anyWritten = true;
                if (r.sink.undecodable > 0 && !o.quiet) {
                    Warn(Describe(task.stream) + ": in " + std::to_string(r.sink.undecodable) +
                         " samples the decoder could not read every access unit; those units "
                         "are missing from " +
                         task.outputPath);
                }
                break;
            case ServiceStatus::kNoAudio:
                entry.status = "no audio";
                if (result != JobResult::kFailed) {
                    Warn(Describe(task.stream) + ": " + r.message + "; not written");
                }
                if (chosen && status == 0) {
                    status = 1;
                }
                break;
            case ServiceStatus::kFailed:
                entry.status = "failed";
                if (result != JobResult::kFailed) {
                    std::fprintf(stderr, "korvo-split: %s: %s\n", Describe(task.stream).c_str(),
                                 r.message.c_str());
                }
                if (status == 0) {
                    status = 1;
                }
                break;
        }
        stats.services.push_back(std::move(entry));
    }
    if (!o.quiet && result != JobResult::kFailed) {
        WarnOfCutFrame(stats.input);
    }
    if (!o.quiet && result != JobResult::kFailed && !singleOutput) {
        PrintServiceSummaries(tasks, results, servicesName, o.output,
                              result == JobResult::kInterrupted);
    }
    std::vector<std::pair<std::size_t, ServiceStats>> ordered;
    for (std::size_t i = 0; i < stats.services.size(); ++i) {
        const std::size_t position = i < opened.skipped.size()
                                         ? opened.skipped[i].position
                                         : tasks[i - opened.skipped.size()].stream.position;
        ordered.emplace_back(position, std::move(stats.services[i]));
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    stats.services.clear();
    for (auto& [position, entry] : ordered) {
        stats.services.push_back(std::move(entry));
    }
    if (status == 0 && !anyWritten) {
        status = Fail("no chosen service of " + o.input + " has audio, so nothing was written");
    }
    // A single DAB service ends with its summary line, as a DAB+ one does.
    const bool cutShort = result == JobResult::kInterrupted;
    if (singleOutput && !o.quiet && tasks.size() == 1 && results[0].begun &&
        tasks[0].stream.kind == korvo::input::ServiceKind::kDabMpegAudio &&
        (status == 0 || cutShort)) {
        const korvo::input::ServiceEntry& service = tasks[0].stream.service;
        const std::string name = !service.label.empty()
                                     ? service.label
                                     : "sub-channel " + std::to_string(service.subchannelId);
        std::fprintf(stderr, "%s\n",
                     MpegSummaryLine(name, results[0].mpeg, tasks[0].outputPath, cutShort).c_str());
    }
    if (!o.statsPath.empty()) {
        stats.rf = korvo::input::LatestRfStats();
        std::string statsError;
        if (!WriteEnsembleStats(stats, o.statsPath, statsError) && status == 0) {
            status = Fail(statsError);
        }
    }
    return status;
}

int Run(int argc, char** argv) {
    SplitOptions o;
    int exitCode = 0;
    std::string message;
    switch (ParseSplitOptions(argc, argv, o, exitCode, message)) {
        case ParseOutcome::kExit:
            return exitCode;
        case ParseOutcome::kInvalid:
            std::fprintf(stderr, "korvo-split: %s\n", message.c_str());
            return exitCode;
        case ParseOutcome::kRun:
            break;
    }
    // Until the input is open, SIGINT and SIGTERM keep their default action: nothing is written
    // yet, and a FIFO being opened, or read for its format, would otherwise end in a read error
    // instead of 128 + the signal. The handlers come once the output may begin.
    if (o.list) {
        return ListMain(o);
    }
    if (!o.eventsPath.empty() && !g_events.Open(o.eventsPath)) {
        return Fail(g_events.Error());
    }
    if (o.multi) {
        return EnsembleMain(o, argv[0], false);
    }
    if (o.output == "-" && isatty(STDOUT_FILENO) != 0) {
        return Fail(std::string("refusing to write ") +
                    (o.container == Container::kWav ? "WAV" : "audio") +
                    " to a terminal; give an output file with -o FILE");
    }

    // The output, the statistics and the dump are created, and so emptied, once the first super
    // frames have been read: over the input they would destroy the recording while reading it.
    const std::string dumpPath = o.dump ? "AudioStream.aac" : "";
    // Of the slide directory only the log is ever replaced; a slide never replaces a file.
    const std::string slideLogPath =
        o.slidesDir.empty() ? "" : o.slidesDir + "/" + SlideDirectory::kLogName;
    if (const std::string collision = CollidingOutputs(o, dumpPath, slideLogPath);
        !collision.empty()) {
        std::fprintf(stderr, "korvo-split: %s\n", collision.c_str());
        return 2;
    }
    for (const std::string* path : std::initializer_list<const std::string*>{
             &o.output, &o.statsPath, &dumpPath, &o.dlsPath, &slideLogPath}) {
        if (!path->empty() && SameFile(o.input, *path)) {
            return Fail("refusing to write over the input " + o.input + "; choose another file");
        }
    }
    auto opened = OpenSource(o);
    if (opened.error == korvo::input::OpenError::kMpegAudioService && o.input != "-") {
        // A DAB service is written through the ensemble path, which knows MPEG frames.
        return EnsembleMain(o, argv[0], true);
    }
    if (opened.error == korvo::input::OpenError::kMpegAudioService) {
        // Stdin is read once, and that read is spent: the ensemble path must do it from the start.
        return Fail(opened.message + "; from stdin, write it with --all and -o DIR");
    }
    if (opened.error != korvo::input::OpenError::kOk || !opened.source) {
        return Fail(opened.message.empty() ? "cannot open " + o.input : opened.message);
    }
    if (o.containerMp2 || std::filesystem::path(o.output).extension() == ".mp2") {
        return Fail(StreamName(opened.source->Info()) +
                    " is a DAB+ service: " + (o.containerMp2 ? "--container mp2" : ".mp2") +
                    " holds DAB (MPEG Layer II) audio; write it as .aac, .loas, .wav or .m4a");
    }
    InstallStopHandlers();
    // The capture takes the first super frame: one copy, so that over a live input the capture
    // pass never waits for a second.
    RestartableSource restartable(std::move(opened.source), 1);
    if (o.durationSeconds > 0) {
        restartable.LimitOutputPass(SuperFramesForDuration(o.durationSeconds));
    }
    const bool chosenByDefault = !o.subchannel && o.service.empty();
    if (chosenByDefault && !o.quiet && restartable.Info().subchannelId >= 0) {
        TellChosenService(restartable.Info());
    }

    JobSettings settings;
    settings.outputPath = o.output;
    settings.container = o.container;
    settings.outputFormat = o.outputFormat;
    settings.payload = !o.noPayload;
    settings.dump = o.dump;
    settings.liveInput = restartable.Info().live;
    settings.dlsPath = o.dlsPath;
    settings.slidesDir = o.slidesDir;
    settings.pcm = o.pcm;
    settings.timeAfterLast = [&restartable] { return restartable.TimeLeftAtLimit(); };
    if (g_events.IsOpen()) {
        const korvo::input::StreamInfo& info = restartable.Info();
        settings.events = &g_events;
        settings.silenceSeconds = o.silenceSeconds;
        settings.eventService =
            ServiceFileStem(info.serviceId, info.serviceLabel, info.subchannelId);
    }
    if (o.segmentSeconds > 0) {
        const korvo::input::StreamInfo& info = restartable.Info();
        std::filesystem::path root = std::filesystem::path(o.output).parent_path();
        if (root.empty()) {
            root = ".";
        }
        std::string extension = std::filesystem::path(o.output).extension().string();
        if (extension.empty() || o.container != ContainerForPath(o.output)) {
            extension = ExtensionFor(korvo::input::ServiceKind::kDabPlus, o.container);
        }
        settings.segment = SegmentsFor(
            o, root, ServiceFileStem(info.serviceId, info.serviceLabel, info.subchannelId),
            extension, info.live, std::nullopt, info.startUtcMs);
        settings.segment.retentionRoot.clear();  // beside the -o name: its own folder alone
        settings.dlsPath = o.dls ? "segments" : "";
        settings.slidesDir = o.slides ? "segments" : "";
    }
    // A WAV or M4A part after a format change is a new file: checked as the output was.
    settings.checkPartPath = [&o, &dumpPath](const std::string& part) -> std::string {
        if (SameFile(o.input, part)) {
            return "the audio format changes, and its next part " + part +
                   " would be written over the input; choose another output name";
        }
        for (const std::string* other :
             std::initializer_list<const std::string*>{&o.statsPath, &dumpPath, &o.dlsPath}) {
            if (!other->empty() && SameOutput(*other, part)) {
                return "the audio format changes, and its next part " + part + " is " + *other +
                       "; choose another output name";
            }
        }
        return {};
    };
    OutputSession output(settings);
    // Both drivers count a passed sample on the thread that reads the source (see run_tally.h).
    TallyingSource source(restartable, [&output] { return output.Accepted(); });
    ProgressLine progress(!o.quiet, source);
    settings.progress = &progress;
    SplitStats stats;
    stats.serviceChosenByDefault = chosenByDefault;
    std::string error;
    JobResult result;
    if (o.fast) {
        result = RunFast(source, settings, output, stats, error);
    } else {
        GraphOptions graph;
        graph.modulePath = o.modulePath;
        graph.executablePath = argv[0];
        result = RunGraph(source, settings, graph, output, stats, error);
    }
    source.Settle();

    int status = 0;
    if (result == JobResult::kFailed) {
        status = Fail(error);
    } else if (result == JobResult::kInterrupted) {
        status = 128 + StopSignal();
    } else if (result == JobResult::kOutputClosed) {
        status = 128 + SIGPIPE;  // as a shell reports a writer that a closed pipe ended
    }
    if (output.Begun()) {
        const SinkTotals totals = output.Totals();
        RecordOutput(stats, o.container, totals);
        if (stats.accepted == 0 && status == 0) {
            // Every super frame failed its AU CRCs (a wrong --bitrate that is a multiple of the
            // right one passes the firecode): an empty output is no success either.
            status = Fail("no super frame of " + o.input +
                          " passed its access-unit CRC check, so " + o.output + " holds no audio");
        } else if (totals.undecodable > 0 && totals.decodedUnits == 0 && status == 0) {
            // Not one unit decoded: an empty WAV or LOAS file is no success.
            status = Fail("the AAC decoder could not read any access unit, so " + o.output +
                          " holds no audio");
        } else if (totals.undecodable > 0) {
            std::fprintf(stderr,
                         "korvo-split: warning: in %llu samples the decoder could not read every "
                         "access unit; those units are missing from the output\n",
                         static_cast<unsigned long long>(totals.undecodable));
        }
        if (!o.statsPath.empty()) {
            stats.rf = korvo::input::LatestRfStats();
            std::string statsError;
            if (!WriteStats(stats, o.statsPath, statsError) && status == 0) {
                status = Fail(statsError);
            }
        }
        const bool cutShort =
            result == JobResult::kInterrupted || result == JobResult::kOutputClosed;
        if (!o.quiet && status == 0) {
            WarnOfCutFrame(source.Totals());
        }
        // A closed output pipe ends the run without a word: the reader went away on purpose.
        if (!o.quiet && result != JobResult::kOutputClosed && (status == 0 || cutShort)) {
            std::fprintf(
                stderr, "%s\n",
                SummaryLine(source.Info(), source.Current(), stats.writtenSeconds,
                            o.segmentSeconds > 0 ? settings.segment.serviceDir + "/" : o.output,
                            stats.input.superFrameSyncLosses, cutShort, stats.changes.size())
                    .c_str());
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing below throws on purpose; this keeps a library's exception (an allocation failure)
    // from ending the program without a message.
    try {
        const int status = Run(argc, argv);
        if (!g_events.Close()) {
            const int failed = Fail(g_events.Error());
            return status == 0 ? failed : status;
        }
        return status;
    } catch (const std::exception& e) {
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected failure");
    }
}

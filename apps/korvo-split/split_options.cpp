#include "apps/korvo-split/split_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "apps/common/iq_options.h"
#include "input/source/ensemble_reader.h"
#include "input/transport/input_address.h"
#include "korvo_version.h"
#include "rf/source/rtl_tcp_source.h"

using namespace korvo::host;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

ParseOutcome Invalid(std::string text, std::string& message, int& exitCode) {
    message = std::move(text);
    exitCode = 2;
    return ParseOutcome::kInvalid;
}

// Why an output name's extension is refused, naming what korvo-split writes instead.
std::string UnwrittenContainer(const std::string& path) {
    const std::string extension = std::filesystem::path(path).extension().string();
    const char* written =
        "it writes raw (.aac, .raw), LOAS (.loas, .latm), WAV (.wav) and M4A (.m4a, .mp4), and "
        "MP2 (.mp2) for DAB services; --container chooses one whatever the name";
    if (Lower(extension) == ".adts") {
        return path +
               ": ADTS cannot signal the 960-sample frames of DAB+ audio, so korvo-split "
               "does not write it; " +
               written;
    }
    return path + ": korvo-split does not write " + extension + " files; " + written;
}

// The output formats the splitter tells apart: 1 to 4, and 0 for its fixed default block (which
// every other value gives too).
constexpr std::uint32_t kMaxOutputFormat = 4;

// What --dls or --slides holds when given without "=VALUE" (no file name can be this).
constexpr const char* kNoValue = "\x01";

// "--dls FILE IN": the word after a value-less option became INPUT and INPUT an extra word. The
// option that most likely meant to take it, so that the message names the "=" form.
const char* SpacedValueOption(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--dls" || word == "--slides") && argv[i + 1][0] != '-') {
            return word == "--dls" ? "--dls takes its FILE as --dls=FILE"
                                   : "--slides takes its DIR as --slides=DIR";
        }
    }
    return nullptr;
}

// The help without the hidden value a bare --dls or --slides stands for ("--dls{...}").
class SplitFormatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        return name.substr(0, name.find('{'));
    }
};

// CLI11 reports its errors as exceptions; this keeps them inside the parser.
ParseOutcome Parse(CLI::App& app, int argc, char** argv, int& exitCode, std::string& message) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        exitCode = 0;
        return ParseOutcome::kExit;
    } catch (const CLI::CallForVersion&) {
        std::printf("korvo-split %s\n", KORVO_VERSION);
        exitCode = 0;
        return ParseOutcome::kExit;
    } catch (const CLI::ExtrasError& e) {
        const char* spaced = SpacedValueOption(argc, argv);
        message = spaced != nullptr ? spaced : e.what();
        exitCode = 2;
        return ParseOutcome::kInvalid;
    } catch (const CLI::ParseError& e) {
        message = e.what();
        exitCode = 2;
        return ParseOutcome::kInvalid;
    }
    return ParseOutcome::kRun;
}

}  // namespace

std::int64_t SuperFramesForDuration(double seconds) {
    // A hair under a whole frame is that frame: 1.2 s is 10 frames, not 11.
    return static_cast<std::int64_t>(std::ceil(seconds / 0.12 - 1e-9));
}

std::optional<Container> ContainerForPath(const std::string& path) {
    static const std::map<std::string, Container> kByExtension = {
        {"", Container::kRaw},       {".aac", Container::kRaw},
        {".raw", Container::kRaw},   {".wav", Container::kWav},
        {".loas", Container::kLoas}, {".latm", Container::kLoas},
        {".m4a", Container::kM4a},   {".mp4", Container::kM4a},
        {".mp2", Container::kRaw},  // a DAB service's MPEG frames as they come
    };
    const auto found = kByExtension.find(Lower(std::filesystem::path(path).extension().string()));
    if (found == kByExtension.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<PcmFormat> ParsePcmFormat(const std::string& text) {
    const std::size_t colon = text.find(':');
    const auto digits = [](const std::string& part) {
        return !part.empty() && part.size() <= 6 &&
               std::all_of(part.begin(), part.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (colon == std::string::npos || !digits(text.substr(0, colon)) ||
        !digits(text.substr(colon + 1))) {
        return std::nullopt;
    }
    const auto rate = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
    const auto channels = static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
    if (rate < 8000 || rate > 192000 || channels < 1 || channels > 2) {
        return std::nullopt;
    }
    return PcmFormat{rate, channels};
}

std::optional<std::uint32_t> ParseServiceId(const std::string& text) {
    return korvo::input::ParseServiceId(text);
}

ParseOutcome ParseSplitOptions(int argc, char** argv, SplitOptions& o, int& exitCode,
                               std::string& message) {
    CLI::App app{
        "Splits the audio of DAB+ and DAB services from a recording or a live stream: DAB+ into "
        "its AAC access units through the Korvo Splitter filter, written raw, as WAV, LOAS or "
        "M4A; DAB (MPEG Layer II) as MP2 or WAV.",
        "korvo-split"};
    app.set_version_flag("--version", std::string("korvo-split ") + KORVO_VERSION);

    std::string format = "auto";
    std::string container;
    const std::map<std::string, Container> containers = {{"raw", Container::kRaw},
                                                         {"wav", Container::kWav},
                                                         {"loas", Container::kLoas},
                                                         {"m4a", Container::kM4a},
                                                         {"mp2", Container::kRaw}};

    // Required, so that an option of optional or many values leaves the last argument to it.
    app.add_option("INPUT", o.input,
                   "the recording, - for stdin, tcp://HOST:PORT, udp://[BIND_ADDRESS]:PORT or "
                   "udp://[SOURCE@]GROUP:PORT")
        ->required();
    app.add_option("--wait", o.waitSeconds,
                   "how long to look for the service and its first super frame (default: 10 s "
                   "for a live input, a file to its end)")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_flag("--reconnect", o.reconnect,
                 "tcp: connect again when the server closes (0.5 s, doubling up to 8 s)");
    app.add_option("--duration", o.durationSeconds,
                   "end after SECONDS of the stream's time (lost frames included)")
        ->check(CLI::Range(0.001, 1e9));
    app.add_option("--segment", o.segmentSeconds,
                   "cut each output into files of SECONDS aligned to the clock (UTC), named "
                   "DIR/<SId>-<slug>/<YYYY-MM-DD>/<HHMMSS>.<ext>")
        ->check(CLI::Range(1, 86400));
    app.add_option("--events", o.eventsPath,
                   "what happens to the services (on and off air, losses, format changes, "
                   "segments, connections) as JSON Lines appended to FILE");
    app.add_option("--silence", o.silenceSeconds,
                   "with --events: the seconds below -60 LUFS (short-term loudness) that make a "
                   "silence (default 10)")
        ->check(CLI::Range(0.12, 86400.0));
    app.add_option("--keep", o.keepDays,
                   "with --segment: delete the segments older than DAYS, at each boundary")
        ->check(CLI::Range(0.0001, 100000.0));
    app.add_option("--keep-size", o.keepBytes,
                   "with --segment: delete the oldest segments while all of them hold more than "
                   "BYTES")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 60));
    app.add_option("-f,--input-format", format,
                   "auto (default), eti, edi, dabp, sf, or iq (I/Q samples, demodulated)")
        ->check(CLI::IsMember({"auto", "eti", "edi", "dabp", "sf", "iq"}));
    korvo::apps::IqOptionValues iq;
    korvo::apps::AddIqOptions(app, iq, o.iq);
    app.add_option("-s,--subchannel", o.subchannels,
                   "ETI or EDI: the sub-channel (default: the first DAB+ sub-channel); several: "
                   "1,4 or "
                   "-s 1 -s 4")
        ->check(CLI::Range(0, 63))
        ->delimiter(',');
    app.add_option(
        "--service", o.services,
        "ETI or EDI: the service, by SId (hex) or label (any case; the short label too); "
        "several: \"a,b\" or --service a --service b");
    app.add_flag("--all", o.all, "ETI or EDI: every service, one file each into the directory -o");
    app.add_option("-b,--bitrate", o.bitrateKbps,
                   "super-frame files: the bitrate in kbit/s, when detection cannot tell")
        ->check(CLI::Range(8, 192));
    auto* output = app.add_option("-o,--output", o.output,
                                  "output file, - for stdout (LOAS); .wav, .loas/.latm, "
                                  ".m4a/.mp4 and .aac/.raw choose the container (with several "
                                  "services: the directory)");
    app.add_option("--container", container,
                   "raw, wav, loas or m4a, whatever the extension; mp2 for a DAB service's MPEG "
                   "frames")
        ->check(CLI::IsMember({"raw", "wav", "loas", "m4a", "mp2"}));
    app.add_flag("--no-fec", o.noFec, "no RS(120,110) correction");
    app.add_flag("--list", o.list, "list the ensemble's services and exit");
    app.add_flag("--json", o.json, "with --list: the ensemble as one JSON object");
    app.add_option("--stats", o.statsPath, "JSON statistics to FILE, - for stdout");
    // Their values only with "=", so that the word after them is never taken: "--all --slides
    // in.eti -o out" reads in.eti whatever the order.
    std::string dlsValue;
    std::string slidesValue;
    auto* dls = app.add_flag(std::string("--dls{") + kNoValue + "}", dlsValue,
                             "the dynamic label's changes, with DL Plus tags, as JSON Lines to "
                             "FILE, - for stdout (several services: --dls alone, each into "
                             "DIR/<name>.dls.jsonl)")
                    ->option_text("[=FILE]");
    auto* slides = app.add_flag(std::string("--slides{") + kNoValue + "}", slidesValue,
                                "the slideshow's slides into DIR (created if missing), logged in "
                                "DIR/slides.jsonl (several services: --slides alone, each into "
                                "DIR/<name>.slides/)")
                       ->option_text("[=DIR]");
    app.add_flag("-q,--quiet", o.quiet,
                 "no progress line, service note or summary (warnings and errors still show)");
    app.add_option("--output-format", o.outputFormat,
                   "the splitter's output format, 0 to 4 (default 3; WAV, LOAS and M4A take 2 "
                   "or 3, whose decoder configuration they carry)");
    app.add_flag("--no-payload", o.noPayload, "switch the splitter's payload off");
    app.add_flag("--dump", o.dump, "let the splitter write AudioStream.aac in this directory");
    app.add_flag("--fast", o.fast, "without the graph and its pacing, straight through the core");
    CLI::Option* threads =
        app.add_option("--threads", o.threads,
                       "--fast with several services: the threads that carry them besides the "
                       "reader's, 0 for none (default: one per 256 kbit/s of them, at most one "
                       "per processor)")
            ->check(CLI::Range(0, 64));
    app.add_option("--module", o.modulePath, "the splitter module to load, if not registered");
    std::string pcm;
    app.add_option("--pcm", pcm,
                   "WAV: convert all audio to RATE:CHANNELS (e.g. 48000:2), so that one file "
                   "holds a stream whose format changes");
    app.formatter(std::make_shared<SplitFormatter>());
    app.get_formatter()->column_width(28);

    const ParseOutcome outcome = Parse(app, argc, argv, exitCode, message);
    if (outcome != ParseOutcome::kRun) {
        return outcome;
    }
    korvo::input::ParseInputFormat(format, &o.inputFormat);
    if (std::string tuningError; !korvo::apps::ApplyIqOptions(iq, o.iq, &tuningError)) {
        return Invalid(tuningError, message, exitCode);
    }
    o.iq.tuner.reconnect = o.reconnect;
    o.outputGiven = output->count() > 0;
    if (o.subchannels.size() == 1) {
        o.subchannel = o.subchannels.front();
    }
    if (o.services.size() == 1) {
        o.service = o.services.front();
    }
    o.multi = o.all || o.subchannels.size() > 1 || o.services.size() > 1 ||
              (o.services.size() == 1 && o.service.find(',') != std::string::npos);
    o.dls = dls->count() > 0;
    o.slides = slides->count() > 0;
    o.dlsPath = dlsValue == kNoValue ? "" : dlsValue;
    o.slidesDir = slidesValue == kNoValue ? "" : slidesValue;
    o.containerMp2 = container == "mp2";
    if (o.segmentSeconds > 0 && !o.list && (!o.dlsPath.empty() || !o.slidesDir.empty())) {
        return Invalid(std::string("with --segment, ") +
                           (!o.dlsPath.empty() ? "--dls takes no FILE: the labels of each "
                                                 "segment go beside it, <HHMMSS>.dls.jsonl"
                                               : "--slides takes no DIR: the slides of each "
                                                 "segment go beside it, <HHMMSS>.slides/"),
                       message, exitCode);
    }
    if (threads->count() > 0 && !o.fast) {
        return Invalid(
            "--threads is for --fast: the graph runs each service on a thread of its own", message,
            exitCode);
    }
    if (o.segmentSeconds == 0 && (o.keepDays > 0 || o.keepBytes > 0)) {
        return Invalid("--keep and --keep-size delete old segments, so they need --segment",
                       message, exitCode);
    }
    if (o.segmentSeconds > 0 && !o.list && (!o.outputGiven || o.output == "-")) {
        return Invalid(
            "--segment writes files: -o names the directory (or, for one service, a "
            "file whose folder takes them)",
            message, exitCode);
    }
    if (o.multi && !o.list && (!o.dlsPath.empty() || !o.slidesDir.empty())) {
        return Invalid(std::string("with --all or several services, ") +
                           (!o.dlsPath.empty() ? "--dls takes no FILE: each DAB+ service's "
                                                 "labels go to DIR/<name>.dls.jsonl"
                                               : "--slides takes no DIR: each DAB+ service's "
                                                 "slides go to DIR/<name>.slides/"),
                       message, exitCode);
    }
    if (!o.multi && !o.list && o.segmentSeconds == 0 &&
        ((o.dls && o.dlsPath.empty()) || (o.slides && o.slidesDir.empty()))) {
        return Invalid(o.dls && o.dlsPath.empty()
                           ? "--dls needs a FILE for a single service: --dls=FILE (- for stdout)"
                           : "--slides needs a DIR for a single service: --slides=DIR",
                       message, exitCode);
    }
    if (!container.empty()) {
        o.container = containers.at(container);
    } else if (o.multi) {
        o.container = Container::kWav;
    } else if (o.output == "-") {
        o.container = Container::kLoas;  // a pipe's reader needs to find where each unit ends
    } else if (const auto fromName = ContainerForPath(o.output)) {
        o.container = *fromName;
    } else if (!o.list) {
        return Invalid(UnwrittenContainer(o.output), message, exitCode);
    }
    if (o.outputFormat > kMaxOutputFormat) {
        return Invalid("--output-format " + std::to_string(o.outputFormat) +
                           " is not an output format of the splitter: those are 1 to 4, and 0 for "
                           "its fixed default block",
                       message, exitCode);
    }
    if (o.bitrateKbps % 8 != 0) {
        return Invalid("--bitrate must be a multiple of 8 kbit/s", message, exitCode);
    }
    if (!o.subchannels.empty() && !o.services.empty()) {
        return Invalid("give either --subchannel or --service, not both", message, exitCode);
    }
    if (!o.list && o.container != Container::kRaw) {
        if (o.outputFormat < 1 || o.outputFormat > 3) {
            return Invalid("output format " + std::to_string(o.outputFormat) +
                               " carries no AudioSpecificConfig, so the audio cannot be decoded "
                               "for " +
                               (o.container == Container::kWav    ? "WAV"
                                : o.container == Container::kLoas ? "LOAS"
                                                                  : "M4A") +
                               " output; use --output-format 2 or 3, or --container raw",
                           message, exitCode);
        }
        const char* name = o.container == Container::kWav    ? "WAV"
                           : o.container == Container::kLoas ? "LOAS"
                                                             : "M4A";
        if (o.outputFormat == 1) {
            // Format 1's block names twice the stream's channel count (as the splitter defines
            // it), so a mono service would become a stereo file.
            return Invalid(std::string("output format 1 names twice the channel count in its "
                                       "format block, so ") +
                               name +
                               " output cannot take it; use --output-format 2 or 3 (the "
                               "default), or --container raw",
                           message, exitCode);
        }
        if (o.noPayload) {
            return Invalid(std::string("--no-payload switches the access units off, so the ") +
                               name + " output would hold no audio; use --container raw",
                           message, exitCode);
        }
    }
    if (!pcm.empty()) {
        o.pcm = ParsePcmFormat(pcm);
        if (!o.pcm) {
            return Invalid(
                "--pcm takes RATE:CHANNELS, such as 48000:2: a rate of 8000 to 192000 "
                "Hz and 1 or 2 channels",
                message, exitCode);
        }
        if (o.container != Container::kWav && !o.list) {
            return Invalid("--pcm converts WAV output only; give a .wav output or --container wav",
                           message, exitCode);
        }
    }
    if (o.multi && !o.list) {
        if (!o.outputGiven || o.output == "-" || o.output.empty()) {
            return Invalid(
                "with --all or several services, -o DIR names the directory for the files", message,
                exitCode);
        }
        if (o.dump) {
            return Invalid("--dump writes one AudioStream.aac, so it takes a single service",
                           message, exitCode);
        }
        if (o.bitrateKbps != 0) {
            return Invalid(
                "--bitrate applies to super-frame files; several services come from an ensemble",
                message, exitCode);
        }
    }
    korvo::input::InputAddress address;
    std::string addressError;
    const bool rtlTcp = Lower(o.input).rfind(korvo::rf::kRtlTcpScheme, 0) == 0;
    if (o.reconnect && !rtlTcp &&
        korvo::input::ParseInputAddress(o.input, &address, &addressError) &&
        address.kind != korvo::input::InputKind::kTcp) {
        return Invalid("--reconnect applies to tcp:// and rtl-tcp:// inputs only", message,
                       exitCode);
    }
    if (o.statsPath == "-" && o.output == "-" && !o.list && !o.multi) {
        return Invalid("the audio and the statistics cannot both go to stdout", message, exitCode);
    }
    if (o.noPayload && !o.list && (o.dls || o.slides)) {
        return Invalid("--dls and --slides read the access units, which --no-payload switches off",
                       message, exitCode);
    }
    return ParseOutcome::kRun;
}

#pragma once
// The command line of korvo-split:
//
//   korvo-split [options] INPUT
//
// INPUT: a file, "-" (stdin), tcp://HOST:PORT or udp://[SOURCE@]ADDRESS:PORT (see
// input/transport/input_address.h), or the air: an I/Q file, rtl-tcp://HOST:PORT, soapy://ARGS
// (input/transport/rf_input.h); --wait SECONDS; --reconnect (tcp, rtl-tcp); --duration SECONDS;
// -f/--input-format auto|eti|edi|dabp|sf|iq; --iq-format u8|s8|s16le|cf32; --rate HZ;
// --channel 12C or --frequency HZ; --gain auto|DB; --ppm N; -s/--subchannel ID (repeatable,
// or "1,4,7"); --service SID-or-label (repeatable, or "a,b"); --all; -b/--bitrate KBPS;
// -o/--output FILE ("-", the default: stdout, as LOAS; else the container from the extension, see
// ContainerForPath); --container raw|wav|loas|m4a|mp2; --no-fec; --list; --stats FILE ("-":
// stdout); --dls=FILE ("-": stdout); --slides=DIR; -q/--quiet; --output-format 0..4;
// --no-payload; --dump; --fast; --threads N; --module PATH; --pcm RATE:CHANNELS (WAV only);
// --version; --help.
//
// WAV, LOAS and M4A refuse output formats 0 and 4 (no AudioSpecificConfig), 1 (its block names
// twice the channel count) and --no-payload (no audio to write): usage errors, status 2.
//
// With --all, or several services chosen (more than one -s or --service, or a list in one), the
// run writes one file per service: -o names the directory (required), the container comes from
// --container alone (default WAV), and --dump, which writes one file, is refused. --dls and
// --slides then take no value: each DAB+ service's labels go to DIR/<stem>.dls.jsonl and its
// slides to DIR/<stem>.slides/ (stem: its audio file's name without the extension, see
// host/pad/service_file_name.h); a value given is refused. --dls and --slides take a value only
// after "=", so "--all --slides in.eti -o DIR" reads in.eti; "--dls FILE" with a space is refused
// with a line that names the "=" form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/sinks/audio_sink.h"
#include "input/source/super_frame_source.h"

struct SplitOptions {
    std::string input;
    korvo::input::InputFormat inputFormat = korvo::input::InputFormat::kAuto;
    std::optional<int> subchannel;      // the one sub-channel given, when exactly one is
    std::string service;                // the one service given, when exactly one is
    std::vector<int> subchannels;       // every -s, lists split
    std::vector<std::string> services;  // every --service as given (lists are split on open)
    bool all = false;
    bool multi = false;  // one file per service into the directory -o (see above)
    int bitrateKbps = 0;
    std::string output = "-";
    bool outputGiven = false;
    korvo::host::Container container = korvo::host::Container::kRaw;
    bool containerMp2 = false;  // --container mp2: raw, for DAB (MPEG Layer II) services only
    bool noFec = false;
    bool list = false;
    bool json = false;      // --list as one JSON object
    std::string statsPath;  // empty: no statistics
    std::string dlsPath;    // single service: the label file; empty with several services
    std::string slidesDir;  // single service: the slides' directory; empty with several services
    bool dls = false;       // --dls given: label changes are written
    bool slides = false;    // --slides given: slides are written
    bool quiet = false;
    std::uint32_t outputFormat = 3;
    bool noPayload = false;
    bool dump = false;
    bool fast = false;
    std::optional<std::size_t> threads;  // --threads: unset as the machine suits
    std::string modulePath;
    std::optional<korvo::host::PcmFormat>
        pcm;                      // --pcm: every WAV part converted to it, in one file
    double waitSeconds = -1;      // --wait: < 0 the input's default (10 s live, a file to its end)
    bool reconnect = false;       // --reconnect: TCP only
    double durationSeconds = -1;  // --duration: < 0 no limit
    std::string eventsPath;       // --events: empty none
    double silenceSeconds = 10;   // --silence: quiet this long is a silence event
    int segmentSeconds = 0;       // --segment: 0 one file per service
    double keepDays = 0;          // --keep: 0 no age limit
    std::uint64_t keepBytes = 0;  // --keep-size: 0 no size limit
    korvo::rf::SampleSourceOptions iq;  // I/Q inputs: --iq-format, --rate, the tuning
};

// The super frames (120 ms each) that make `seconds` of audio, rounded up.
std::int64_t SuperFramesForDuration(double seconds);

enum class ParseOutcome {
    kRun,      // options are valid: run
    kExit,     // --help or --version printed: exit with `exitCode`
    kInvalid,  // `message` holds one line; exit with `exitCode`
};

// Parses argv. Never throws; --help and --version print to stdout.
ParseOutcome ParseSplitOptions(int argc, char** argv, SplitOptions& options, int& exitCode,
                               std::string& message);

// The container that an output name asks for (extension in any case): ".wav" wav, ".loas" or
// ".latm" loas, ".m4a" or ".mp4" m4a, ".aac" or ".raw" raw, and raw for a name without an
// extension (a device such as /dev/null). Empty for any other extension (".adts", ".mp3"): that
// names a container korvo-split does not write. "-" (stdout) is the caller's: LOAS.
std::optional<korvo::host::Container> ContainerForPath(const std::string& path);

// --pcm's RATE:CHANNELS ("48000:2"): a rate of 8000 to 192000 Hz, 1 or 2 channels; nothing for
// anything else.
std::optional<korvo::host::PcmFormat> ParsePcmFormat(const std::string& text);

// A service given as an SId: "0x" and 1 to 8 hex digits, or exactly 4 or 8 hex digits.
std::optional<std::uint32_t> ParseServiceId(const std::string& text);

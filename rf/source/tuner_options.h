#pragma once
// What a live source (an rtl_tcp server, a SoapySDR device) is told: where to tune, how much
// gain, the crystal's correction, and what to do when the connection is lost.
//
// Band III channels (5A .. 13F, with 10N, 11N and 12N) name their centre frequency:
//   5A 174.928 MHz, 5B 176.640, ... 12C 227.360, 12D 229.072, 13A 230.784, ... 13F 239.200.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::rf {

struct TunerOptions {
    std::uint32_t frequencyHz = 227360000;  // 12C unless told otherwise
    bool autoGain = true;
    int gainTenthsDb = 0;  // with autoGain false
    int ppm = 0;           // the crystal's frequency correction
    double sampleRate = 2048000;
    // rtl_tcp: connect again when the server closes or the connection fails (0.5 s, then 1, 2,
    // 4, 8 s between attempts; back to 0.5 s once samples came); without it the input ends.
    bool reconnect = false;
    // Told one line (no newline) each time the connection is lost or an attempt fails.
    std::function<void(const std::string&)> report;
    // Asked every 100 ms while a Read waits for samples: true ends that Read with kStopped (the
    // source stays usable, unlike after Stop). May be empty.
    std::function<bool()> giveUp;
};

// The centre frequency of a Band III channel ("12C", any case); nullopt for a name not in the
// table.
std::optional<std::uint32_t> BandIIIChannelFrequency(std::string_view channel);

// A command line's tuning into *options: a channel ("12C", "" for none) or a frequency in Hz (0
// for none; not both), a gain (see ParseGain; "" keeps automatic gain), a correction in ppm
// (-1000..1000). False, with one line in *error naming the option, for anything else.
bool ApplyTuning(const std::string& channel, double frequencyHz, const std::string& gain, int ppm,
                 TunerOptions* options, std::string* error);

// "auto" (any case) or a gain in dB ("32.8", "-1", at most one decimal) into *options. False for
// anything else (empty, a unit, more than 100 dB either way).
bool ParseGain(std::string_view text, TunerOptions* options);

}  // namespace korvo::rf

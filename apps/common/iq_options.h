#pragma once
// The I/Q input options the host programs share (korvo-split, korvo-demod): the samples' format
// and rate, and a tuner's channel or frequency, gain and correction. AddIqOptions declares them
// on a command line; ApplyIqOptions, after parsing, turns what was given into the source's
// options, or one line naming the option that is wrong.

#include <string>

#include <CLI/CLI.hpp>

#include "rf/source/iq_format.h"
#include "rf/source/open_sample_source.h"
#include "rf/source/tuner_options.h"

namespace korvo::apps {

struct IqOptionValues {
    std::string format;
    std::string channel;
    double frequency = 0;
    std::string gain;
    int ppm = 0;
};

// `options` takes --rate directly; the rest lands in `values` until ApplyIqOptions.
inline void AddIqOptions(CLI::App& app, IqOptionValues& values,
                         korvo::rf::SampleSourceOptions& options) {
    app.add_option("--iq-format", values.format,
                   "I/Q: the samples, u8 (default), s8, s16le or cf32 (names ending .u8.iq, "
                   "... say it too)")
        ->check(CLI::IsMember({"u8", "s8", "s16le", "cf32"}));
    app.add_option("--rate", options.tuner.sampleRate,
                   "I/Q: the sample rate in Hz (default 2048000; another is converted)")
        ->check(CLI::Range(100000.0, 20000000.0));
    app.add_option("--channel", values.channel,
                   "rtl-tcp, soapy: the Band III channel (default 12C)");
    app.add_option("--frequency", values.frequency, "rtl-tcp, soapy: the frequency in Hz");
    app.add_option("--gain", values.gain, "rtl-tcp, soapy: auto (default) or the gain in dB");
    app.add_option("--ppm", values.ppm, "rtl-tcp, soapy: the tuner's frequency correction in ppm");
}

inline bool ApplyIqOptions(const IqOptionValues& values, korvo::rf::SampleSourceOptions& options,
                           std::string* error) {
    if (!values.format.empty()) {
        options.format = korvo::rf::ParseIqFormat(values.format);
    }
    return korvo::rf::ApplyTuning(values.channel, values.frequency, values.gain, values.ppm,
                                  &options.tuner, error);
}

}  // namespace korvo::apps

#pragma once
// What an I/Q input on the command line names, and opening it:
//
//   PATH or -               an I/Q file (stdin): the format as given, else as the name ends
//                           (iq_format.h), else u8
//   rtl-tcp://HOST:PORT     an rtl_tcp server (rtl_tcp_source.h)
//   soapy://ARGS            a SoapySDR device (soapy_source.h)
//
// A source at a rate other than the demodulator's is converted to it (resampling_source.h).

#include <memory>
#include <optional>
#include <string>

#include "rf/source/iq_format.h"
#include "rf/source/sample_source.h"
#include "rf/source/tuner_options.h"

namespace korvo::rf {

struct SampleSourceOptions {
    std::optional<IqFormat> format;  // files only; nullopt: from the name, else u8
    TunerOptions tuner;              // tuner.sampleRate: the input's rate (files too)
    double outputRate = 2048000;     // what the demodulator takes
};

// True when `text` begins with "rtl-tcp://" or "soapy://" (any case).
bool IsSampleSourceAddress(const std::string& text);

// Opens `text`. Null on failure, with one line in *error.
std::unique_ptr<SampleSource> OpenSampleSource(const std::string& text,
                                               const SampleSourceOptions& options,
                                               std::string* error);

}  // namespace korvo::rf

#pragma once
// The air as an input: complex baseband (an I/Q file, an rtl_tcp server, a SoapySDR device)
// demodulated and decoded into ETI-NI frames, which every reader of ETI-NI then takes as if they
// came from a recording.
//
//   I/Q input --rf::Receiver--> ETI-NI frames --RfTransport (ByteTransport)--> ByteReader
//
// An input is I/Q when the format says so (-f iq), when it is an address of the air
// ("rtl-tcp://", "soapy://") or when its name ends ".u8.iq", ".s8.iq", ".s16le.iq" or ".cf32.iq".
// It is read as it comes (never rewound), like any live input.

#include <memory>
#include <optional>
#include <string>

#include "input/source/super_frame_source.h"
#include "input/transport/byte_reader.h"
#include "rf/receiver.h"
#include "rf/source/open_sample_source.h"

namespace korvo::input {

// True when `path` with `format` is read as I/Q (see above).
bool IsIqInput(const std::string& path, InputFormat format);

// Opens the I/Q input, and reads it until the first ETI-NI frame is decoded: within `wait`
// seconds of signal (< 0: 10 s), counted in samples for a file and in wall time too for a live
// input. kOk with *reader set; else one line in *message: the source's own (a file that cannot
// be opened, a refused connection, no such device) as kUnreadableInput or kMissingInput, or
// "no DAB signal in NAME within N s" as kNotInTime (also for an input that ends first: empty,
// too short, noise).
OpenError OpenIqInput(const std::string& path, const rf::SampleSourceOptions& options, double wait,
                      std::unique_ptr<ByteReader>* reader, std::string* message);

// The signal of the I/Q input opened last in this process: while it is open as it is now, after
// it closed as it was then; nullopt when no I/Q input was opened (a recording).
std::optional<rf::RfStats> LatestRfStats();

}  // namespace korvo::input

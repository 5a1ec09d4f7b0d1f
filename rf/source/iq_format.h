#pragma once
// The sample formats of I/Q recordings and streams, and their conversion to `Sample`.
//
//   u8     | I (1) | Q (1) |   unsigned, centred on 127.5: (b - 127.5) / 128 (RTL2832U dongles)
//   s8     | I (1) | Q (1) |   two's complement: b / 128
//   s16le  | I (2) | Q (2) |   little-endian two's complement: v / 32768
//   cf32   | I (4) | Q (4) |   little-endian IEEE 754 single precision, as it is
//
// A file name ending ".u8.iq", ".s8.iq", ".s16le.iq" or ".cf32.iq" (any case) names its format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rf/source/sample_source.h"

namespace korvo::rf {

enum class IqFormat { kU8, kS8, kS16le, kCf32 };

// Bytes of one complex sample (I and Q).
std::size_t BytesPerSample(IqFormat format);
// "u8", "s8", "s16le", "cf32".
const char* IqFormatName(IqFormat format);
// The format a name gives ("u8", "s8", "s16le", "cf32", any case); nullopt for anything else.
std::optional<IqFormat> ParseIqFormat(std::string_view name);
// The format a file name's ending gives (see above); nullopt when it names none.
std::optional<IqFormat> IqFormatFromFileName(std::string_view path);

// Converts `bytes` (a whole number of samples: bytes.size() / BytesPerSample(format) of them;
// a trailing part sample is ignored) into `out`, which holds at least that many. Returns the
// samples written. Every input converts; a cf32 NaN or infinity is passed on as it is.
std::size_t ConvertIqSamples(IqFormat format, std::span<const std::uint8_t> bytes,
                             std::span<Sample> out);

}  // namespace korvo::rf

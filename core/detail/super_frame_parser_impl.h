#pragma once
// The body of SuperFrameParser::ParseSuperFrame, templated on the AU check so that benchmarks can
// run the same parse with other CRC implementations. Include only from core and bench code.

#include <cstring>

#include "core/super_frame_parser.h"

template <typename Check>
std::int32_t SuperFrameParser::ParseSuperFrameWith(const std::uint8_t* data, std::int32_t length,
                                                   std::int32_t* outLength, Check check) {
    if (data == nullptr || outLength == nullptr) {
        return 0;
    }
    AccessUnitDirectory directory;
    if (!ReadAccessUnitDirectory(data, length, &directory)) {
        return 0;  // too short to hold its own header: no capture either
    }
    if (captureRequested.load() != 0 && data[0] == 0x00 && data[1] == 0xFF) {
        Capture(data, directory);
    }

    // Every test runs before anything is written, so a rejection leaves no trace.
    std::int32_t total = 0;
    for (int i = 0; i < directory.auCount; ++i) {
        const std::int32_t start = directory.auStart[i];
        const std::int32_t auLength = directory.auLength[i];
        if (i > 0 && start <= directory.auStart[i - 1]) {
            return 0;
        }
        // A negative length would put the CRC bytes before the AU, possibly before the input.
        if (auLength < 0 || auLength >= length || start > length) {
            return 0;
        }
        // start <= length and auLength < length, so the sum cannot overflow 32 bits.
        if (static_cast<std::int64_t>(start) + auLength + 2 > length) {
            return 0;
        }
        total += auLength;
        if (total > kUnitBufferSize) {
            return 0;
        }
        if (!check(data + start, data + start + auLength, auLength)) {
            return 0;
        }
    }

    std::uint8_t* out = unitBuffer;
    for (int i = 0; i < directory.auCount; ++i) {
        std::memcpy(out, data + directory.auStart[i],
                    static_cast<std::size_t>(directory.auLength[i]));
        out += directory.auLength[i];
    }
    *outLength = total;
    return 1;
}

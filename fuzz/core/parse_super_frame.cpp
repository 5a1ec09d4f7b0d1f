// Differential fuzz target for SuperFrameParser::ParseSuperFrame.
//
// The harness re-derives the expected outcome from the input with a deliberately plain model
// (64-bit arithmetic, bit-by-bit CRC) and aborts on any difference:
//   - result 1: outLength is the sum of the AU lengths from the header and unitBuffer holds
//     exactly the input's AUs back to back;
//   - result 0: unitBuffer and outLength are untouched;
//   - the result is 1 exactly when the model accepts, and a pending capture is taken exactly from
//     inputs that hold their header and begin 0x00 0xFF.
// AddressSanitizer catches any read outside the input: the frame is copied into a buffer of
// exactly its size.
//
// Built with KORVO_FUZZ_FIX_CRCS, the harness first writes correct CRCs behind every AU the header
// describes, so that mutations get past the CRC check and reach the table and copy logic.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/super_frame_parser.h"

namespace {

constexpr std::int64_t kUnitBufferSize = SuperFrameParser::kUnitBufferSize;

struct Model {
    bool hasHeader = false;
    int auCount = 0;
    std::int64_t start[6] = {};
    std::int64_t length[6] = {};
};

Model ReadModel(const std::vector<std::uint8_t>& f) {
    Model m;
    const std::int64_t size = static_cast<std::int64_t>(f.size());
    if (size < 3) {
        return m;
    }
    const int dac = (f[2] >> 6) & 1;
    const int sbr = (f[2] >> 5) & 1;
    static const int kCount[2][2] = {{4, 2}, {6, 3}};
    static const int kHeader[2][2] = {{8, 5}, {11, 6}};
    m.auCount = kCount[dac][sbr];
    m.start[0] = kHeader[dac][sbr];
    if (size < m.start[0]) {
        return m;
    }
    m.hasHeader = true;
    auto nibble = [&](int i) -> std::int64_t {  // i-th 4-bit unit from byte 3 on
        const std::uint8_t b = f[3 + i / 2];
        return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
    };
    for (int k = 1; k < m.auCount; ++k) {
        const int base = (k - 1) * 3;
        m.start[k] = (nibble(base) << 8) | (nibble(base + 1) << 4) | nibble(base + 2);
    }
    const std::int64_t frameEnd = (m.auCount == 6) ? size : size / 110 * 110;
    for (int k = 0; k < m.auCount; ++k) {
        const std::int64_t next = (k + 1 < m.auCount) ? m.start[k + 1] : frameEnd;
        m.length[k] = next - m.start[k] - 2;
    }
    return m;
}

std::uint16_t BitwiseRegister(const std::uint8_t* p, std::int64_t n) {
    std::uint16_t reg = 0xFFFF;
    for (std::int64_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const int feedback = ((p[i] >> bit) & 1) ^ (reg >> 15);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) {
                reg ^= 0x1021;
            }
        }
    }
    return reg;
}

bool CrcBytesInside(const Model& m, int k, std::int64_t size) {
    return m.length[k] >= 0 && m.start[k] + m.length[k] + 2 <= size;
}

bool ModelAccepts(const Model& m, const std::vector<std::uint8_t>& f) {
    if (!m.hasHeader) {
        return false;
    }
    const std::int64_t size = static_cast<std::int64_t>(f.size());
    std::int64_t total = 0;
    for (int k = 0; k < m.auCount; ++k) {
        if (k > 0 && m.start[k] <= m.start[k - 1]) {
            return false;
        }
        if (m.length[k] >= size || m.start[k] > size || !CrcBytesInside(m, k, size)) {
            return false;
        }
        total += m.length[k];
        const std::uint16_t crc =
            static_cast<std::uint16_t>(~BitwiseRegister(f.data() + m.start[k], m.length[k]));
        const std::uint8_t* stored = f.data() + m.start[k] + m.length[k];
        if (stored[0] != (crc >> 8) || stored[1] != (crc & 0xFF)) {
            return false;
        }
    }
    return total <= kUnitBufferSize;
}

#ifdef KORVO_FUZZ_FIX_CRCS
void FixCrcs(std::vector<std::uint8_t>& f) {
    const Model m = ReadModel(f);
    if (!m.hasHeader) {
        return;
    }
    for (int k = 0; k < m.auCount; ++k) {
        if (CrcBytesInside(m, k, static_cast<std::int64_t>(f.size()))) {
            std::uint8_t* unit = f.data() + m.start[k];
            const std::uint16_t crc =
                static_cast<std::uint16_t>(~BitwiseRegister(unit, m.length[k]));
            unit[m.length[k]] = static_cast<std::uint8_t>(crc >> 8);
            unit[m.length[k] + 1] = static_cast<std::uint8_t>(crc & 0xFF);
        }
    }
}
#endif

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "contract violated: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0;
    }
    std::vector<std::uint8_t> frame(data, data + size);
#ifdef KORVO_FUZZ_FIX_CRCS
    FixCrcs(frame);
#endif
    // One parser across runs, so that "untouched" is checked against real earlier content.
    static SuperFrameParser parser;
    std::vector<std::uint8_t> before(parser.GetUnitBuffer(),
                                     parser.GetUnitBuffer() + kUnitBufferSize);
    const StreamParams paramsBefore = parser.GetStreamParams();
    // Inputs of odd size run with a capture pending.
    const bool requested = (size & 1) != 0;
    parser.RequestHeaderCapture(requested ? 1 : 0);

    std::int32_t outLength = -7;
    const std::int32_t result =
        parser.ParseSuperFrame(frame.empty() ? nullptr : frame.data(),
                               static_cast<std::int32_t>(frame.size()), &outLength);

    const Model m = ReadModel(frame);
    const bool accepts = ModelAccepts(m, frame);
    if (result != (accepts ? 1 : 0)) {
        Fail(result ? "accepted a frame the model rejects" : "rejected a frame the model accepts");
    }
    if (result == 1) {
        std::vector<std::uint8_t> expected;
        for (int k = 0; k < m.auCount; ++k) {
            expected.insert(expected.end(), frame.begin() + m.start[k],
                            frame.begin() + m.start[k] + m.length[k]);
        }
        if (outLength != static_cast<std::int32_t>(expected.size())) {
            Fail("outLength is not the sum of the AU lengths");
        }
        if (!expected.empty() &&
            std::memcmp(parser.GetUnitBuffer(), expected.data(), expected.size()) != 0) {
            Fail("unitBuffer does not hold the AUs");
        }
        if (std::memcmp(parser.GetUnitBuffer() + expected.size(), before.data() + expected.size(),
                        before.size() - expected.size()) != 0) {
            Fail("unitBuffer changed behind the AUs");
        }
    } else {
        if (outLength != -7) {
            Fail("outLength written on rejection");
        }
        if (std::memcmp(parser.GetUnitBuffer(), before.data(), before.size()) != 0) {
            Fail("unitBuffer written on rejection");
        }
    }

    const bool captures = requested && m.hasHeader && frame[0] == 0x00 && frame[1] == 0xFF;
    if (parser.GetHeaderCaptured() != (captures ? 1 : 0)) {
        Fail("headerCaptured does not match the capture rule");
    }
    const StreamParams& p = parser.GetStreamParams();
    if (captures) {
        const int dac = (frame[2] >> 6) & 1;
        const int sbr = (frame[2] >> 5) & 1;
        if (p.firstAuLength != m.length[0] || p.dacRate != dac || p.sbrFlag != sbr ||
            p.channels != (((frame[2] >> 4) & 1) ? 2 : 1) || p.objectType != 1 ||
            p.sampleRateIndex != (dac ? 3 : 5) + (sbr ? 3 : 0)) {
            Fail("captured parameters do not match the header");
        }
    } else if (p.firstAuLength != paramsBefore.firstAuLength ||
               p.sampleRateIndex != paramsBefore.sampleRateIndex ||
               p.channels != paramsBefore.channels || p.objectType != paramsBefore.objectType ||
               p.dacRate != paramsBefore.dacRate || p.sbrFlag != paramsBefore.sbrFlag) {
        Fail("parameters changed without a capture");
    }
    return 0;
}

#include "tests/support/super_frame_builder.h"

namespace korvo_test {

namespace {

constexpr std::int32_t kRowBytes = 110;

std::uint16_t BitwiseCrc(const std::uint8_t* bytes, std::size_t length, std::uint16_t reg,
                         std::uint16_t poly) {
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const int feedback = ((bytes[i] >> bit) & 1) ^ (reg >> 15);
            reg = static_cast<std::uint16_t>(reg << 1);
            if (feedback) {
                reg ^= poly;
            }
        }
    }
    return reg;
}

void StoreCrc(std::uint8_t* at, std::uint16_t crc) {
    at[0] = static_cast<std::uint8_t>(crc >> 8);
    at[1] = static_cast<std::uint8_t>(crc & 0xFF);
}

// Offset of the first byte holding au_start[index]; odd entries start on a byte boundary.
std::size_t EntryOffset(int index) {
    return 3 + static_cast<std::size_t>((index - 1) * 3 / 2);
}

}  // namespace

std::int32_t AuCountFor(std::uint8_t dacRate, std::uint8_t sbrFlag) {
    return dacRate ? (sbrFlag ? 3 : 6) : (sbrFlag ? 2 : 4);
}

std::int32_t HeaderLengthFor(std::uint8_t dacRate, std::uint8_t sbrFlag) {
    return dacRate ? (sbrFlag ? 6 : 11) : (sbrFlag ? 5 : 8);
}

std::int32_t AuRoom(std::uint8_t dacRate, std::uint8_t sbrFlag, std::int32_t s) {
    return kRowBytes * s - HeaderLengthFor(dacRate, sbrFlag) - 2 * AuCountFor(dacRate, sbrFlag);
}

std::uint16_t ReferenceAuCrc(const std::uint8_t* bytes, std::size_t length) {
    return static_cast<std::uint16_t>(~BitwiseCrc(bytes, length, 0xFFFF, 0x1021));
}

std::uint16_t HeaderFirecode(const std::uint8_t* frame) {
    return BitwiseCrc(frame + 2, 9, 0x0000, 0x782F);
}

SuperFrame BuildSuperFrame(const SuperFrameOptions& o) {
    SuperFrame out;
    const std::uint8_t dac = o.dacRate ? 1 : 0;
    const std::uint8_t sbr = o.sbrFlag ? 1 : 0;
    const std::int32_t n = AuCountFor(dac, sbr);
    const std::int32_t room = AuRoom(dac, sbr, o.s);
    if (o.s < 1 || room < 0) {
        return out;
    }

    std::vector<std::int32_t> lengths;
    if (!o.auContents.empty()) {
        if (static_cast<std::int32_t>(o.auContents.size()) != n) {
            return out;
        }
        for (const auto& unit : o.auContents) {
            lengths.push_back(static_cast<std::int32_t>(unit.size()));
        }
    } else if (o.auLengths.empty()) {
        for (std::int32_t i = 0; i < n; ++i) {
            lengths.push_back(room / n + (i < room % n ? 1 : 0));
        }
    } else {
        lengths = o.auLengths;
        if (static_cast<std::int32_t>(lengths.size()) == n - 1) {
            std::int32_t used = 0;
            for (std::int32_t v : lengths) {
                used += v;
            }
            lengths.push_back(room - used);
        }
    }
    std::int32_t sum = 0;
    for (std::int32_t v : lengths) {
        if (v < 0) {
            return out;
        }
        sum += v;
    }
    if (static_cast<std::int32_t>(lengths.size()) != n || sum != room) {
        return out;
    }

    std::vector<std::uint8_t> f(static_cast<std::size_t>(kRowBytes * o.s), 0);
    f[2] = static_cast<std::uint8_t>(((o.rfa & 1) << 7) | (dac << 6) | (sbr << 5) |
                                     ((o.aacChannelMode & 1) << 4) | ((o.psFlag & 1) << 3) |
                                     (o.mpegSurroundConfig & 7));
    std::uint32_t state = o.seed * 2654435761u + 12345u;
    std::int32_t start = HeaderLengthFor(dac, sbr);
    for (std::int32_t i = 0; i < n; ++i) {
        out.auStart.push_back(start);
        out.auLength.push_back(lengths[i]);
        if (i > 0) {
            SetAuStart(f, i, start);
        }
        std::uint8_t* unit = f.data() + start;
        for (std::int32_t k = 0; k < lengths[i]; ++k) {
            if (!o.auContents.empty()) {
                unit[k] = o.auContents[i][k];
            } else {
                state = state * 1664525u + 1013904223u;
                unit[k] = static_cast<std::uint8_t>(state >> 24);
            }
        }
        StoreCrc(unit + lengths[i], ReferenceAuCrc(unit, static_cast<std::size_t>(lengths[i])));
        out.units.insert(out.units.end(), unit, unit + lengths[i]);
        start += lengths[i] + 2;
    }
    if (o.firstBytes == FirstBytes::kCaptureMarker) {
        f[0] = 0x00;
        f[1] = 0xFF;
    } else {
        StoreCrc(f.data(), HeaderFirecode(f.data()));
    }
    out.auCount = n;
    out.bytes = std::move(f);
    return out;
}

void FlipBit(std::vector<std::uint8_t>& frame, std::size_t offset, int bit) {
    frame.at(offset) ^= static_cast<std::uint8_t>(1u << bit);
}

void SetAuStart(std::vector<std::uint8_t>& frame, int index, std::int32_t value) {
    const std::size_t at = EntryOffset(index);
    const unsigned v = static_cast<unsigned>(value) & 0xFFF;
    if (index & 1) {
        frame.at(at) = static_cast<std::uint8_t>(v >> 4);
        frame.at(at + 1) = static_cast<std::uint8_t>((frame.at(at + 1) & 0x0F) | ((v & 0xF) << 4));
    } else {
        frame.at(at) = static_cast<std::uint8_t>((frame.at(at) & 0xF0) | (v >> 8));
        frame.at(at + 1) = static_cast<std::uint8_t>(v & 0xFF);
    }
}

std::int32_t GetAuStart(const std::vector<std::uint8_t>& frame, int index) {
    const std::size_t at = EntryOffset(index);
    if (index & 1) {
        return (frame.at(at) << 4) | (frame.at(at + 1) >> 4);
    }
    return ((frame.at(at) & 0x0F) << 8) | frame.at(at + 1);
}

void FixAuCrc(std::vector<std::uint8_t>& frame, std::int32_t start, std::int32_t length) {
    const std::size_t end = static_cast<std::size_t>(start) + static_cast<std::size_t>(length);
    (void)frame.at(end + 1);  // both CRC bytes must exist
    StoreCrc(&frame[end], ReferenceAuCrc(frame.data() + start, static_cast<std::size_t>(length)));
}

void Truncate(std::vector<std::uint8_t>& frame, std::size_t length) {
    if (length < frame.size()) {
        frame.resize(length);
    }
}

void AppendBytes(std::vector<std::uint8_t>& frame, std::size_t count, std::uint8_t value) {
    frame.insert(frame.end(), count, value);
}

}  // namespace korvo_test

#include "host/sinks/loas_sink.h"

#include "host/sinks/output_file.h"

namespace korvo::host {

namespace {

class BitWriter {
  public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out(out) {}

    void Put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            PutBit((value >> i) & 1u);
        }
    }
    void PutBit(std::uint32_t bit) {
        if (used == 0) {
            out.push_back(0);
        }
        out.back() |= static_cast<std::uint8_t>(bit << (7 - used));
        used = (used + 1) % 8;
    }
    // Bits of `bytes`, most significant first, up to `count`.
    void PutBits(std::span<const std::uint8_t> bytes, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            PutBit((bytes[i / 8] >> (7 - i % 8)) & 1u);
        }
    }
    // The payload is bit-aligned after the header fields, so a plain byte copy would misplace it.
    void PutBytes(std::span<const std::uint8_t> bytes) {
        if (used == 0) {
            out.insert(out.end(), bytes.begin(), bytes.end());
            return;
        }
        // Each byte straddles two output bytes: its high bits finish the current one, its low
        // bits start the next.
        const std::size_t partial = out.size() - 1;
        out.resize(out.size() + bytes.size());
        std::uint8_t* at = out.data() + partial;
        std::uint8_t carry = *at;
        for (const std::uint8_t b : bytes) {
            *at++ = static_cast<std::uint8_t>(carry | (b >> used));
            carry = static_cast<std::uint8_t>(b << (8 - used));
        }
        *at = carry;
    }

  private:
    std::vector<std::uint8_t>& out;
    int used = 0;
};

constexpr std::size_t kMaxMuxLength = 8191;

}  // namespace

bool AppendLoasFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> asc,
                     std::int32_t ascBits, std::span<const std::uint8_t> unit) {
    const std::size_t begin = out.size();
    out.resize(begin + 3);  // sync word and length, filled in below
    BitWriter bits(out);
    bits.Put(0, 1);  // useSameStreamMux
    bits.Put(0, 1);  // audioMuxVersion
    bits.Put(1, 1);  // allStreamsSameTimeFraming
    bits.Put(0, 6);  // numSubFrames
    bits.Put(0, 4);  // numProgram
    bits.Put(0, 3);  // numLayer
    bits.PutBits(asc, ascBits);
    bits.Put(0, 3);     // frameLengthType
    bits.Put(0xFF, 8);  // latmBufferFullness
    bits.Put(0, 1);     // otherDataPresent
    bits.Put(0, 1);     // crcCheckPresent
    std::size_t length = unit.size();
    while (length >= 255) {
        bits.Put(255, 8);
        length -= 255;
    }
    bits.Put(static_cast<std::uint32_t>(length), 8);
    bits.PutBytes(unit);
    const std::size_t muxLength = out.size() - begin - 3;
    if (muxLength > kMaxMuxLength) {
        out.resize(begin);
        return false;
    }
    out[begin] = 0x56;
    out[begin + 1] = static_cast<std::uint8_t>(0xE0 | (muxLength >> 8));
    out[begin + 2] = static_cast<std::uint8_t>(muxLength & 0xFF);
    return true;
}

std::vector<std::uint8_t> MakeLoasFrame(std::span<const std::uint8_t> asc, std::int32_t ascBits,
                                        std::span<const std::uint8_t> unit) {
    std::vector<std::uint8_t> out;
    out.reserve(unit.size() + 32);
    AppendLoasFrame(out, asc, ascBits, unit);
    return out;
}

bool LoasSink::TakeConfig(std::span<const std::uint8_t> formatBlock) {
    std::span<const std::uint8_t> config;
    AudioConfigInfo info;
    if (!OpenConfig(formatBlock, "no LOAS stream can be written", true, config, info)) {
        return false;
    }
    asc.assign(config.begin(), config.end());
    ascBits = info.bitLength;
    // The time so far is kept apart from the units of the new format, so that it stays exact.
    earlierSeconds = totals.seconds;
    unitsOfFormat = 0;
    unitSeconds = UnitSeconds(info);
    return true;
}

bool LoasSink::Open(std::span<const std::uint8_t> formatBlock) {
    opened = TakeConfig(formatBlock);
    return opened;
}

bool LoasSink::ChangeFormat(std::span<const std::uint8_t> formatBlock) {
    if (!error.empty()) {
        return false;
    }
    if (!opened) {
        return Fail("the LOAS output was not opened");
    }
    return TakeConfig(formatBlock);
}

bool LoasSink::Write(std::span<const std::uint8_t> sample, std::int64_t, bool,
                     std::span<const std::int32_t> unitLengths) {
    if (!BeginSample(sample, opened, "LOAS")) {
        return false;
    }
    // The sample's frames go to the file in one write.
    frameBytes.clear();
    ForEachUnit(sample, unitLengths, [this](std::span<const std::uint8_t> unit) {
        if (!AppendLoasFrame(frameBytes, asc, ascBits, unit)) {
            return UnitStep::kUnusable;
        }
        ++totals.decodedUnits;
        ++unitsOfFormat;
        totals.seconds = earlierSeconds + static_cast<double>(unitsOfFormat) * unitSeconds;
        return UnitStep::kNext;
    });
    return frameBytes.empty() || file.Write(frameBytes) ? true : Fail(file.Error());
}

bool LoasSink::Finish() {
    if (!file.Close()) {
        Fail(file.Error());
    }
    return error.empty();
}

}  // namespace korvo::host

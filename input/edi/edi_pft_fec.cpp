#include "input/edi/edi_pft_fec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "input/edi/edi_af.h"

extern "C" {
#include <fec.h>
}

namespace korvo::input {
namespace {

constexpr int kCodewordBytes = 255;
constexpr int kFirstParity = kCodewordBytes - kPftParityBytes;  // 207: where the parity starts
constexpr int kLenFieldEnd = 6;                                 // AF bytes 2..5 hold LEN

}  // namespace

PftFecDecoder::PftFecDecoder()
    // Not libfec's own shortening, which would put the unsent zeros in front of the data: the
    // zeros sit between data and parity, so every codeword goes to libfec at its full length.
    : handle_(init_rs_char(8, 0x11D, 1, 1, kPftParityBytes, 0)) {}

PftFecDecoder::~PftFecDecoder() {
    if (handle_ != nullptr) {
        free_rs_char(handle_);
    }
}

bool PftFecDecoder::DecodeChunk(int index, int f, int rsK, std::span<const std::uint8_t> present,
                                bool correctAll, PftFecResult* result) {
    if (rsK < 1 || rsK > kPftMaxDataBytes) {
        return false;
    }
    const int chunkBytes = rsK + kPftParityBytes;
    const std::size_t base = static_cast<std::size_t>(index) * chunkBytes;
    std::array<int, kPftParityBytes> erasures;
    int count = 0;
    int fragment = static_cast<int>(base % static_cast<std::size_t>(f));
    for (int i = 0; i < chunkBytes; ++i) {
        if (present[fragment] == 0) {
            if (count == kPftParityBytes) {
                return false;  // more erasures than parity
            }
            erasures[count++] = i < rsK ? i : kFirstParity + (i - rsK);
        }
        fragment = fragment + 1 == f ? 0 : fragment + 1;
    }
    if (count == 0 && !correctAll) {
        result->skippedIntactChunks = true;
        return true;
    }
    std::uint8_t* chunk = rsPacket_.data() + base;
    std::array<std::uint8_t, kCodewordBytes> codeword{};
    std::memcpy(codeword.data(), chunk, static_cast<std::size_t>(rsK));
    std::memcpy(codeword.data() + kFirstParity, chunk + rsK, kPftParityBytes);
    const int corrected =
        decode_rs_char(handle_, codeword.data(), count > 0 ? erasures.data() : nullptr, count);
    if (corrected < 0) {
        return false;
    }
    std::memcpy(chunk, codeword.data(), static_cast<std::size_t>(rsK));
    result->correctedBytes += corrected;
    return true;
}

PftFecResult PftFecDecoder::Decode(std::span<const std::uint8_t> fragments, int f, int s, int rsK,
                                   int rsZ, std::span<const std::uint8_t> present,
                                   bool correctAll) {
    PftFecResult result;
    if (handle_ == nullptr || f <= 0 || s <= 0 || rsK < 1 || rsK > kPftMaxDataBytes || rsZ < 0 ||
        rsZ >= rsK || present.size() != static_cast<std::size_t>(f) ||
        fragments.size() != static_cast<std::size_t>(f) * static_cast<std::size_t>(s)) {
        return result;
    }
    const int chunkBytes = rsK + kPftParityBytes;
    const std::size_t total = fragments.size();
    const std::size_t maxChunks = total / static_cast<std::size_t>(chunkBytes);
    if (maxChunks == 0) {
        return result;
    }
    // De-interleave: row `pos` of the RS packet holds byte `pos` of every fragment.
    rsPacket_.resize(total);
    for (int pos = 0; pos < s; ++pos) {
        std::uint8_t* row = rsPacket_.data() + static_cast<std::size_t>(pos) * f;
        for (int fragment = 0; fragment < f; ++fragment) {
            row[fragment] = fragments[static_cast<std::size_t>(fragment) * s + pos];
        }
    }
    auto afByte = [&](int i) {
        return rsPacket_[static_cast<std::size_t>(i / rsK) * chunkBytes + i % rsK];
    };
    // The chunks that hold LEN come first: they say how many chunks there are.
    const int headerChunks = (kLenFieldEnd + rsK - 1) / rsK;
    if (static_cast<std::size_t>(headerChunks) > maxChunks) {
        return result;
    }
    for (int index = 0; index < headerChunks; ++index) {
        if (!DecodeChunk(index, f, rsK, present, correctAll, &result)) {
            return result;
        }
    }
    const std::uint64_t length = (std::uint64_t{afByte(2)} << 24) |
                                 (std::uint64_t{afByte(3)} << 16) |
                                 (std::uint64_t{afByte(4)} << 8) | afByte(5);
    const std::uint64_t packetBytes = length + kAfHeaderBytes + kAfCrcBytes;
    if (packetBytes > kMaxAfPacketBytes) {
        return result;
    }
    const std::size_t afBytes = static_cast<std::size_t>(packetBytes);
    const std::size_t chunks = (afBytes + rsK - 1) / rsK;
    if (chunks > maxChunks || chunks * rsK - afBytes != static_cast<std::size_t>(rsZ) ||
        chunks < static_cast<std::size_t>(headerChunks)) {
        return result;
    }
    for (int index = headerChunks; index < static_cast<int>(chunks); ++index) {
        if (!DecodeChunk(index, f, rsK, present, correctAll, &result)) {
            return result;
        }
    }
    afPacket_.resize(afBytes);
    for (std::size_t index = 0; index < chunks; ++index) {
        const std::size_t at = index * rsK;
        const std::size_t take = std::min<std::size_t>(rsK, afBytes - at);
        std::memcpy(afPacket_.data() + at, rsPacket_.data() + index * chunkBytes, take);
    }
    result.ok = true;
    result.afPacket = afPacket_;
    return result;
}

void PftFecDecoder::EncodeChunk(std::span<const std::uint8_t> data,
                                std::span<std::uint8_t, kPftParityBytes> parity) {
    if (handle_ == nullptr || data.empty() || data.size() > kPftMaxDataBytes) {
        return;
    }
    std::array<std::uint8_t, kFirstParity> message{};
    std::memcpy(message.data(), data.data(), data.size());
    encode_rs_char(handle_, message.data(), parity.data());
}

}  // namespace korvo::input

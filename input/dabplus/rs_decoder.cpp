#include "input/dabplus/rs_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "input/dabplus/rs_syndromes.h"

extern "C" {
#include <fec.h>
}

namespace korvo::input {
namespace {

RsSyndromeFn SyndromesOrPortable(RsSyndromePath path) {
    const RsSyndromeFn fn = RsSyndromeFunction(path);
    return fn != nullptr ? fn : RsSyndromeFunction(RsSyndromePath::kPortable);
}

}  // namespace

RsDecoder::RsDecoder() : RsDecoder(ChosenRsSyndromePath()) {}

RsDecoder::RsDecoder(RsSyndromePath path)
    : handle_(init_rs_char(8, 0x11D, 0, 1, kRsParitySymbols, 255 - kRsCodewordSymbols)),
      syndromes_(SyndromesOrPortable(path)) {}

RsDecoder::~RsDecoder() {
    if (handle_ != nullptr) {
        free_rs_char(handle_);
    }
}

RsResult RsDecoder::Decode(std::span<std::uint8_t> superFrame) {
    RsResult result;
    const std::size_t size = superFrame.size();
    if (size == 0 || size % kRsCodewordSymbols != 0) {
        return result;
    }
    const std::size_t s = size / kRsCodewordSymbols;
    if (handle_ == nullptr) {
        result.uncorrectableCodewords = static_cast<std::int32_t>(s);
        return result;
    }
    // Nearly every codeword of a real stream is intact; libfec would spend its time computing
    // the same syndromes one codeword at a time.
    RsSyndromes syndromes;
    for (std::size_t first = 0; first < s; first += kRsSyndromeBatch) {
        const std::size_t count = std::min(kRsSyndromeBatch, s - first);
        std::uint32_t damaged = syndromes_(superFrame.data(), s, first, count, &syndromes);
        for (; damaged != 0; damaged &= damaged - 1) {
            DecodeCodeword(superFrame, first + static_cast<std::size_t>(std::countr_zero(damaged)),
                           &result);
        }
    }
    return result;
}

std::uint32_t RsDecoder::DamagedCodewords(std::span<const std::uint8_t> superFrame) const {
    const std::size_t size = superFrame.size();
    if (size == 0 || size % kRsCodewordSymbols != 0 ||
        size / kRsCodewordSymbols > kRsSyndromeBatch) {
        return 0;
    }
    RsSyndromes syndromes;
    const std::size_t s = size / kRsCodewordSymbols;
    return syndromes_(superFrame.data(), s, 0, s, &syndromes);
}

bool RsDecoder::DecodeCodeword(std::span<std::uint8_t> superFrame, std::size_t j,
                               RsResult* result) {
    const std::size_t size = superFrame.size();
    if (size == 0 || size % kRsCodewordSymbols != 0 || j >= size / kRsCodewordSymbols) {
        return false;
    }
    if (handle_ == nullptr) {
        ++result->uncorrectableCodewords;
        return false;
    }
    const std::size_t s = size / kRsCodewordSymbols;
    std::array<std::uint8_t, kRsCodewordSymbols> codeword;
    for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
        codeword[k] = superFrame[j + k * s];
    }
    if (decode_rs_char(handle_, codeword.data(), nullptr, 0) < 0) {
        ++result->uncorrectableCodewords;
        return false;
    }
    // libfec reports roots found, which can exceed the bytes it really changed (a root in the
    // shortened code's padding changes nothing); count the bytes.
    for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
        std::uint8_t& byte = superFrame[j + k * s];
        if (byte != codeword[k]) {
            byte = codeword[k];
            ++result->correctedSymbols;
        }
    }
    return true;
}

void RsDecoder::Encode(std::span<std::uint8_t> superFrame) {
    const std::size_t size = superFrame.size();
    if (handle_ == nullptr || size == 0 || size % kRsCodewordSymbols != 0) {
        return;
    }
    const std::size_t s = size / kRsCodewordSymbols;
    std::array<std::uint8_t, kRsDataSymbols> data;
    std::array<std::uint8_t, kRsParitySymbols> parity;
    for (std::size_t j = 0; j < s; ++j) {
        for (std::size_t k = 0; k < kRsDataSymbols; ++k) {
            data[k] = superFrame[j + k * s];
        }
        encode_rs_char(handle_, data.data(), parity.data());
        for (std::size_t k = 0; k < kRsParitySymbols; ++k) {
            superFrame[j + (kRsDataSymbols + k) * s] = parity[k];
        }
    }
}

}  // namespace korvo::input

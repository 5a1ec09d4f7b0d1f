#include "input/rs_decoder.h"

#include <array>
#include <cstddef>

extern "C" {
#include <fec.h>
}

namespace korvo::input {

RsDecoder::RsDecoder()
    : handle_(init_rs_char(8, 0x11D, 0, 1, kRsParitySymbols, 255 - kRsCodewordSymbols)) {}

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
    // One codeword at a time through a small buffer: de-interleaving in place is not possible.
    std::array<std::uint8_t, kRsCodewordSymbols> codeword;
    for (std::size_t j = 0; j < s; ++j) {
        for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
            codeword[k] = superFrame[j + k * s];
        }
        const int corrected = decode_rs_char(handle_, codeword.data(), nullptr, 0);
        if (corrected < 0) {
            ++result.uncorrectableCodewords;
            continue;
        }
        if (corrected == 0) {
            continue;
        }
        // libfec reports roots found, which can exceed the bytes it really changed; count those.
        for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
            std::uint8_t& byte = superFrame[j + k * s];
            if (byte != codeword[k]) {
                byte = codeword[k];
                ++result.correctedSymbols;
            }
        }
    }
    return result;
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

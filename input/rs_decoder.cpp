#include "input/rs_decoder.h"

#include <algorithm>
#include <array>
#include <cstddef>

extern "C" {
#include <fec.h>
}

namespace korvo::input {
namespace {

// GF(2^8) with the field polynomial 0x11D: kMul[i][x] = x * alpha^i, for the 10 roots alpha^0..9.
struct RootTables {
    std::array<std::array<std::uint8_t, 256>, kRsParitySymbols> mul{};
    constexpr RootTables() {
        std::uint8_t power = 1;  // alpha^i
        for (int i = 0; i < kRsParitySymbols; ++i) {
            for (int x = 0; x < 256; ++x) {
                // Carry-less product of x and alpha^i, reduced by 0x11D.
                unsigned a = static_cast<unsigned>(x);
                unsigned b = power;
                unsigned product = 0;
                while (b != 0) {
                    if (b & 1) {
                        product ^= a;
                    }
                    a <<= 1;
                    if (a & 0x100) {
                        a ^= 0x11D;
                    }
                    b >>= 1;
                }
                mul[i][x] = static_cast<std::uint8_t>(product);
            }
            power = static_cast<std::uint8_t>((power << 1) ^ ((power & 0x80) ? 0x11D : 0));
        }
    }
};

constexpr RootTables kRoots;

}  // namespace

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
    // Nearly every codeword of a real stream is intact. Its syndromes are computed for all s
    // codewords at once, row by row in memory order (Horner's rule per root), and only those with
    // a nonzero syndrome go to libfec, which would spend its time on the same sums one by one.
    std::array<std::array<std::uint8_t, kRsParitySymbols>, 24> syndromes{};
    const std::size_t batch = std::min<std::size_t>(s, syndromes.size());
    std::array<std::uint8_t, kRsCodewordSymbols> codeword;
    for (std::size_t first = 0; first < s; first += batch) {
        const std::size_t count = std::min(batch, s - first);
        for (std::size_t j = 0; j < count; ++j) {
            syndromes[j].fill(0);
        }
        for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
            const std::uint8_t* row = superFrame.data() + k * s + first;
            for (std::size_t j = 0; j < count; ++j) {
                std::array<std::uint8_t, kRsParitySymbols>& syn = syndromes[j];
                for (int i = 0; i < kRsParitySymbols; ++i) {
                    syn[i] = static_cast<std::uint8_t>(kRoots.mul[i][syn[i]] ^ row[j]);
                }
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            bool clean = true;
            for (std::uint8_t v : syndromes[j]) {
                clean = clean && v == 0;
            }
            if (!clean) {
                DecodeOne(superFrame, s, first + j, &codeword, &result);
            }
        }
    }
    return result;
}

void RsDecoder::DecodeOne(std::span<std::uint8_t> superFrame, std::size_t s, std::size_t j,
                          std::array<std::uint8_t, kRsCodewordSymbols>* buffer, RsResult* result) {
    std::array<std::uint8_t, kRsCodewordSymbols>& codeword = *buffer;
    for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
        codeword[k] = superFrame[j + k * s];
    }
    const int corrected = decode_rs_char(handle_, codeword.data(), nullptr, 0);
    if (corrected < 0) {
        ++result->uncorrectableCodewords;
        return;
    }
    // libfec reports roots found, which can exceed the bytes it really changed; count those.
    for (std::size_t k = 0; k < kRsCodewordSymbols; ++k) {
        std::uint8_t& byte = superFrame[j + k * s];
        if (byte != codeword[k]) {
            byte = codeword[k];
            ++result->correctedSymbols;
        }
    }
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

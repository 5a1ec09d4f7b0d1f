#include "input/dabplus/super_frame_sync.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/au_crc.h"
#include "input/dabplus/firecode.h"
#include "input/dabplus/rs_syndromes.h"
#include "input/dabplus/super_frame_header.h"

namespace korvo::input {

namespace {

// The codewords holding header bytes 0..10, by bit: codeword b % s holds byte b.
std::uint32_t HeaderCodewords(std::size_t s) {
    std::uint32_t mask = 0;
    for (std::size_t b = 0; b < kFirecodeHeaderBytes; ++b) {
        mask |= std::uint32_t{1} << (b % s);
    }
    return mask;
}

void MarkVerified(std::span<std::uint8_t> superFrame) {
    superFrame[0] = 0x00;
    superFrame[1] = 0xFF;
}

}  // namespace

// The order of the work is what makes it cheap, and each codeword is corrected on its own, so the
// order does not change the result: the syndromes first (an intact codeword is left as it is),
// then the firecode as received when no codeword holding bytes 0..10 needs correction (RS cannot
// change the header then), and libfec only for damaged codewords: those holding the header first,
// the rest only once the firecode has passed, and while searching none after the first that is
// uncorrectable (the window is refused whatever the rest would give).
//
//   byte b of the super frame is symbol b / s of codeword b % s: for s >= 11 bytes 0..10 are
//   symbol 0 of codewords 0..10; for a smaller s they spread over every codeword
bool CheckSuperFrame(std::span<const std::uint8_t> received, std::span<std::uint8_t> work,
                     RsDecoder* rsDecoder, bool searching, RsResult* rs) {
    *rs = {};
    if (rsDecoder == nullptr) {
        if (!CheckFirecode(received)) {
            return false;
        }
        std::copy(received.begin(), received.end(), work.begin());
        MarkVerified(work);
        return true;
    }
    const std::size_t size = received.size();
    const std::size_t s = size / kRsCodewordSymbols;
    if (size % kRsCodewordSymbols != 0 || s < 1 || s > kRsSyndromeBatch || !rsDecoder->Valid()) {
        // Not one batch of codewords, or no codec: the plain way, which is the definition.
        std::copy(received.begin(), received.end(), work.begin());
        *rs = rsDecoder->Decode(work);
        if (!CheckFirecode(work) || (searching && rs->uncorrectableCodewords != 0)) {
            return false;
        }
        MarkVerified(work);
        return true;
    }
    const std::uint32_t damaged = rsDecoder->DamagedCodewords(received);
    const std::uint32_t header = damaged & HeaderCodewords(s);
    if (header == 0 && !CheckFirecode(received)) {
        return false;  // RS leaves bytes 0..10 as they are: the firecode fails after it too
    }
    std::copy(received.begin(), received.end(), work.begin());
    auto correct = [&](std::uint32_t codewords) {
        for (; codewords != 0; codewords &= codewords - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(codewords));
            if (!rsDecoder->DecodeCodeword(work, j, rs) && searching) {
                return false;  // refused whatever the firecode says
            }
        }
        return true;
    };
    if (!correct(header) || (header != 0 && !CheckFirecode(work))) {
        return false;
    }
    if (!correct(damaged & ~header)) {
        return false;
    }
    MarkVerified(work);
    return true;
}

bool AccessUnitsPass(std::span<const std::uint8_t> superFrame) {
    const int size = static_cast<int>(superFrame.size());
    if (size < kFirecodeHeaderBytes) {
        return false;
    }
    const std::uint8_t* p = superFrame.data();
    const SuperFrameAudioFormat format = DecodeSuperFrameHeaderByte(p[2]);
    const int n = format.auCount;
    int start[6] = {format.firstAuStart};
    for (int i = 1; i < n; ++i) {
        const int bit = 24 + 12 * (i - 1);
        const int word = (p[bit / 8] << 8) | p[bit / 8 + 1];
        start[i] = (word >> (4 - bit % 8)) & 0xFFF;
    }
    for (int i = 0; i < n; ++i) {
        const int end = i + 1 < n ? start[i + 1] : size;
        const int length = end - start[i] - 2;
        if (length < 0 || end > size) {
            return false;
        }
        if (CheckAuCrc(p + start[i], p + start[i] + length, length) != 1) {
            return false;
        }
    }
    return true;
}

bool SuperFrameSync::Configure(int s, bool rsProtected, bool rsEnabled) {
    s_ = 0;
    frameBytes_ = 0;
    if (s < kMinS || s > kMaxS) {
        return false;
    }
    s_ = s;
    rsProtected_ = rsProtected;
    rsEnabled_ = rsProtected && rsEnabled;
    frameBytes_ = static_cast<std::size_t>((rsProtected ? 24 : 22) * s);
    window_.assign(kFramesPerSuperFrame * frameBytes_, 0);
    work_.assign(kFramesPerSuperFrame * frameBytes_, 0);
    Reset();
    return true;
}

void SuperFrameSync::Reset() {
    held_ = 0;
    locked_ = false;
}

bool SuperFrameSync::Push(std::span<const std::uint8_t> frame, SyncedSuperFrame* out) {
    if (frameBytes_ == 0 || frame.size() != frameBytes_) {
        Reset();
        return false;
    }
    std::memcpy(window_.data() + held_ * frameBytes_, frame.data(), frameBytes_);
    ++held_;
    if (held_ < kFramesPerSuperFrame) {
        return false;
    }
    // The window stays as it came: after a failure its later frames begin the next candidate.
    RsResult rs;
    const bool searching = !locked_;
    if (CheckSuperFrame(window_, work_, rsEnabled_ ? &rs_ : nullptr, searching, &rs)) {
        locked_ = true;
        held_ = 0;
        ++counters_.superFrames;
        counters_.rsCorrectedSymbols += rs.correctedSymbols;
        counters_.rsUncorrectableCodewords += rs.uncorrectableCodewords;
        out->bytes =
            std::span<const std::uint8_t>(work_.data(), static_cast<std::size_t>(110 * s_));
        out->rsCorrectedSymbols = rs.correctedSymbols;
        out->rsUncorrectableCodewords = rs.uncorrectableCodewords;
        return true;
    }
    if (searching) {
        ++counters_.searchWindows;
    } else {
        ++counters_.firecodeFailures;
        ++counters_.syncLosses;
        locked_ = false;
    }
    std::memmove(window_.data(), window_.data() + frameBytes_,
                 (kFramesPerSuperFrame - 1) * frameBytes_);
    held_ = kFramesPerSuperFrame - 1;
    return false;
}

}  // namespace korvo::input

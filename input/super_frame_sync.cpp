#include "input/super_frame_sync.h"

#include <cstring>

#include "core/au_crc.h"
#include "input/firecode.h"

namespace korvo::input {

bool VerifySuperFrame(std::span<std::uint8_t> superFrame, RsDecoder* rsDecoder, RsResult* rs) {
    *rs = {};
    if (rsDecoder != nullptr) {
        *rs = rsDecoder->Decode(superFrame);
    }
    if (!CheckFirecode(superFrame)) {
        return false;
    }
    superFrame[0] = 0x00;
    superFrame[1] = 0xFF;
    return true;
}

bool AccessUnitsPass(std::span<const std::uint8_t> superFrame) {
    const int size = static_cast<int>(superFrame.size());
    if (size < kFirecodeHeaderBytes) {
        return false;
    }
    const std::uint8_t* p = superFrame.data();
    const int dacRate = (p[2] >> 6) & 1;
    const int sbrFlag = (p[2] >> 5) & 1;
    static constexpr int kCount[2][2] = {{4, 2}, {6, 3}};
    static constexpr int kFirst[2][2] = {{8, 5}, {11, 6}};
    const int n = kCount[dacRate][sbrFlag];
    int start[6] = {kFirst[dacRate][sbrFlag]};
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
    // Check a copy: a failed window must stay as it came, since its later frames begin the next
    // candidate, and RS would have changed them.
    std::memcpy(work_.data(), window_.data(), work_.size());
    RsResult rs;
    const bool ok = VerifySuperFrame(work_, rsEnabled_ ? &rs_ : nullptr, &rs);
    // While searching, a window whose codewords are not all correctable is no sync even if its
    // firecode happens to match: in data that is not a super frame, one in 65536 windows would.
    if (ok && (locked_ || rs.uncorrectableCodewords == 0)) {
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
    ++counters_.firecodeFailures;
    if (locked_) {
        ++counters_.syncLosses;
        locked_ = false;
    }
    std::memmove(window_.data(), window_.data() + frameBytes_,
                 (kFramesPerSuperFrame - 1) * frameBytes_);
    held_ = kFramesPerSuperFrame - 1;
    return false;
}

}  // namespace korvo::input

#include "input/eti/subchannel_assembler.h"

#include "input/dabplus/super_frame_header.h"

namespace korvo::input {

AudioLayout AudioLayoutFromHeader(std::uint8_t byte2) {
    const SuperFrameAudioFormat format = DecodeSuperFrameHeaderByte(byte2);
    AudioLayout layout;
    layout.known = true;
    layout.dacRate = format.dacRate;
    layout.sbrFlag = format.sbrFlag;
    layout.channelMode = format.channelMode;
    layout.psFlag = format.psFlag;
    layout.auCount = format.auCount;
    return layout;
}

bool SuperFrameAssembler::Configure(int s, bool rsEnabled) {
    rsEnabled_ = rsEnabled;
    return sync_.Configure(s, true, rsEnabled);
}

bool SuperFrameAssembler::Push(std::span<const std::uint8_t> share, bool continuous,
                               SyncedSuperFrame* out) {
    if (!continuous || share.empty()) {
        sync_.Reset();
        if (share.empty()) {
            return false;
        }
    }
    if (share.size() != sync_.FrameBytes()) {
        // A reconfiguration of the ensemble: follow the new size while it fits DAB+.
        if (share.size() % 24 != 0 ||
            !sync_.Configure(static_cast<int>(share.size() / 24), true, rsEnabled_)) {
            sync_.Reset();
            return false;
        }
    }
    return sync_.Push(share, out);
}

void MpegFrameAssembler::Push(std::span<const std::uint8_t> share, bool continuous) {
    if (!continuous || share.empty()) {
        sync_.Reset();
    }
    if (!share.empty()) {
        sync_.Push(share);
    }
}

}  // namespace korvo::input

#include "rf/frame/eti_builder.h"

#include <algorithm>

#include "core/au_crc.h"

namespace korvo::rf {

namespace {

constexpr std::uint32_t kFsyncEven = 0x073AB6;
constexpr std::uint32_t kFsyncOdd = 0xF8C549;

void PutCrc(std::uint8_t* at, const std::uint8_t* from, int length) {
    const std::uint16_t crc = static_cast<std::uint16_t>(~AuCrcRegister(from, length));
    at[0] = static_cast<std::uint8_t>(crc >> 8);
    at[1] = static_cast<std::uint8_t>(crc);
}

}  // namespace

EtiLayout WriteEtiHeader(std::uint64_t cifNumber, const SubchannelTable& table,
                         EtiFrameBytes* frame) {
    EtiLayout layout;
    const int streams = table.count;
    int mstBytes = kFicBytesPerCif;
    for (const Subchannel& sub : table.Entries()) {
        mstBytes += sub.BytesPerCif();
    }
    const int mstOffset = 8 + 4 * streams + 4;
    // EOF and TIST follow the MST.
    if (mstOffset + mstBytes + 8 > kEtiFrameBytes) {
        return layout;
    }
    std::uint8_t* p = frame->data();
    p[0] = 0xFF;
    const std::uint32_t fsync = (cifNumber & 1) ? kFsyncOdd : kFsyncEven;
    p[1] = static_cast<std::uint8_t>(fsync >> 16);
    p[2] = static_cast<std::uint8_t>(fsync >> 8);
    p[3] = static_cast<std::uint8_t>(fsync);
    const int fct = static_cast<int>(cifNumber % 250);
    const int fp = static_cast<int>(cifNumber % 8);
    const int fl = streams + 1 + mstBytes / 4;
    p[4] = static_cast<std::uint8_t>(fct);
    p[5] = static_cast<std::uint8_t>(0x80 | streams);
    p[6] = static_cast<std::uint8_t>((fp << 5) | (1 << 3) | (fl >> 8));
    p[7] = static_cast<std::uint8_t>(fl);
    int offset = mstOffset + kFicBytesPerCif;
    for (int i = 0; i < streams; ++i) {
        const Subchannel& sub = table.entries[static_cast<std::size_t>(i)];
        const int stl = sub.BytesPerCif() / 8;
        std::uint8_t* stc = p + 8 + 4 * i;
        stc[0] = static_cast<std::uint8_t>((sub.id << 2) | (sub.startCu >> 8));
        stc[1] = static_cast<std::uint8_t>(sub.startCu);
        stc[2] = static_cast<std::uint8_t>((sub.Tpl() << 2) | (stl >> 8));
        stc[3] = static_cast<std::uint8_t>(stl);
        layout.streamOffset[static_cast<std::size_t>(i)] = offset;
        offset += sub.BytesPerCif();
    }
    std::uint8_t* eoh = p + 8 + 4 * streams;
    eoh[0] = 0xFF;
    eoh[1] = 0xFF;
    PutCrc(eoh + 2, p + 4, 4 + 4 * streams + 2);
    layout.mstOffset = mstOffset;
    layout.eofOffset = offset;
    layout.fits = true;
    return layout;
}

void FinishEtiFrame(const EtiLayout& layout, EtiFrameBytes* frame) {
    std::uint8_t* p = frame->data();
    std::uint8_t* eof = p + layout.eofOffset;
    PutCrc(eof, p + layout.mstOffset, layout.eofOffset - layout.mstOffset);
    eof[2] = 0xFF;
    eof[3] = 0xFF;
    std::fill(eof + 4, eof + 8, std::uint8_t{0xFF});
    std::fill(eof + 8, p + kEtiFrameBytes, std::uint8_t{0x55});
}

}  // namespace korvo::rf

#include "tests/input/edi_builders.h"

#include <fstream>
#include <iterator>

#include "input/edi/edi_af.h"
#include "input/edi/edi_tags.h"
#include "input/transport/byte_reader.h"

namespace korvo::input::edi_test {

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes Big(std::uint64_t value, int count) {
    Bytes out;
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

Bytes TagItem(const std::string& name, std::span<const std::uint8_t> value, long bits) {
    Bytes out(name.begin(), name.end());
    out.resize(4, 0);
    const Bytes length = Big(bits < 0 ? 8 * value.size() : static_cast<std::uint64_t>(bits), 4);
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<Bytes> EdiUnitsFromEti(std::span<const std::uint8_t> eti, bool pft,
                                   const PftSendOptions& send, std::uint16_t firstSeq) {
    ByteReader reader(Bytes(eti.begin(), eti.end()));
    EtiReader frames(&reader);
    EtiFrame frame;
    std::vector<Bytes> units;
    std::uint16_t seq = firstSeq;
    while (frames.Next(&frame) == EtiResult::kFrame) {
        const Bytes packet = MakeAfPacket(seq, MakeEtiTagPayload(frame));
        if (pft) {
            for (Bytes& fragment : MakePftFragments(packet, seq, send)) {
                units.push_back(std::move(fragment));
            }
        } else {
            units.push_back(packet);
        }
        ++seq;
    }
    return units;
}

std::vector<Bytes> SplitUnits(std::span<const std::uint8_t> stream) {
    std::vector<Bytes> units;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::span<const std::uint8_t> rest = stream.subspan(at);
        const std::size_t size = rest[0] == 'A' ? AfPacketBytes(rest) : PftFragmentBytes(rest);
        if (size == 0 || size > rest.size()) {
            break;
        }
        units.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
        at += size;
    }
    return units;
}

FrameRecord Record(const EtiFrame& frame) {
    FrameRecord record;
    record.headerOk = frame.headerOk;
    if (!frame.headerOk) {
        return record;
    }
    record.fct = frame.fct;
    record.fp = frame.fp;
    record.mid = frame.mid;
    record.fic.assign(frame.fic.begin(), frame.fic.end());
    for (int i = 0; i < frame.streamCount; ++i) {
        const EtiStream& s = frame.streams[static_cast<std::size_t>(i)];
        record.streams.emplace_back(s.subchannelId, s.startAddress, s.tpl, s.stl,
                                    Bytes(s.data.begin(), s.data.end()));
    }
    return record;
}

}  // namespace korvo::input::edi_test

// Fuzzes EDI decoding: AF, PFT with its FEC, TAG items, as byte streams and as datagrams. The
// first byte picks what the rest is:
//   0  a byte stream, read whole (EdiReader over memory) and pushed in pieces of 1 + byte 1
//      bytes (EdiStreamDecoder): both must give the same frames and counts
//   1  datagrams, each preceded by its length (2 bytes), for EdiDecoder::PushDatagram
//   2  a generated ensemble as PFT with FEC (byte 1: fragments, RSk) or AF, damaged by the rest:
//      3 bytes per change (unit index, byte offset, XOR mask; mask 0 drops the unit, 1 sends
//      it twice, 2 swaps it with the next), then read as a source, as stream and as datagrams
//   3  a TAG payload, for ParseTagPacket
//   4  fragments for the FEC decoder: f, s, RSk, RSz and a present mask from the first bytes
// Invariants: frames hold at most 64 streams and a FIC of 0, 96 or 128 bytes; the counts add
// up; after the end nothing more comes; delivered super frames are 110*s bytes and marked.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "input/edi/edi_reader.h"
#include "input/edi/edi_tags.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"

namespace {

using namespace korvo::input;
using Bytes = std::vector<std::uint8_t>;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What a frame holds, to compare two ways of reading the same bytes.
struct Digest {
    std::uint64_t value = 1469598103934665603ull;
    void Add(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            value = (value ^ b) * 1099511628211ull;
        }
    }
    void Add(std::uint64_t v) {
        const std::uint8_t bytes[8] = {
            static_cast<std::uint8_t>(v),       static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24),
            static_cast<std::uint8_t>(v >> 32), static_cast<std::uint8_t>(v >> 40),
            static_cast<std::uint8_t>(v >> 48), static_cast<std::uint8_t>(v >> 56)};
        Add(bytes);
    }
};

void CheckFrame(const EtiFrame& frame, Digest* digest) {
    Check(frame.streamCount >= 0 && frame.streamCount <= 64);
    Check(frame.fic.size() == 0 || frame.fic.size() == 96 || frame.fic.size() == 128);
    Check(frame.headerOk || frame.streamCount == 0 || !frame.continuous);
    digest->Add(frame.headerOk);
    digest->Add(frame.continuous);
    if (!frame.headerOk) {
        return;  // nothing else of such a frame has a meaning
    }
    digest->Add(static_cast<std::uint64_t>(frame.lostBefore));
    digest->Add(frame.fct);
    digest->Add(frame.fic);
    for (int i = 0; i < frame.streamCount; ++i) {
        const EtiStream& s = frame.streams[static_cast<std::size_t>(i)];
        Check(s.stl == s.data.size() / 8);
        digest->Add(s.subchannelId);
        digest->Add(s.data);
    }
}

void CheckCounters(const EdiCounters& c, std::int64_t frames) {
    Check(c.afPackets >= frames);
    Check(c.pftRecoveredPackets <= c.pftRecoveredFragments);
    Check(c.pftDuplicates + c.pftInconsistent <= c.pftFragments);
    Check(c.seqLostPackets >= 0 && c.skippedBytes >= 0);
}

std::int64_t ReadStream(std::span<const std::uint8_t> bytes, std::size_t piece, Digest* whole,
                        Digest* pieces) {
    ByteReader reader(Bytes(bytes.begin(), bytes.end()));
    EdiReader edi(&reader);
    EtiFrame frame;
    std::int64_t frames = 0;
    while (edi.Next(&frame) == EtiResult::kFrame) {
        CheckFrame(frame, whole);
        ++frames;
    }
    Check(edi.Next(&frame) == EtiResult::kEnd);
    CheckCounters(edi.Edi(), frames);
    Check(edi.Counters().frames == frames);

    EdiStreamDecoder decoder;
    std::int64_t pushed = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        decoder.PushBytes(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        while (decoder.NextFrame(&frame)) {
            CheckFrame(frame, pieces);
            ++pushed;
        }
    }
    decoder.EndOfStream();
    while (decoder.NextFrame(&frame)) {
        CheckFrame(frame, pieces);
        ++pushed;
    }
    Check(!decoder.NextFrame(&frame));
    // Where the pieces fall changes nothing.
    Check(pushed == frames && pieces->value == whole->value);
    const EdiCounters& a = edi.Edi();
    const EdiCounters& b = decoder.Counters();
    Check(a.afPackets == b.afPackets && a.afCrcErrors == b.afCrcErrors &&
          a.pftFragments == b.pftFragments && a.skippedBytes == b.skippedBytes &&
          a.syncLosses == b.syncLosses && a.truncatedUnits == b.truncatedUnits &&
          a.pftGivenUp == b.pftGivenUp);
    return frames;
}

void ReadDatagrams(const std::vector<Bytes>& datagrams) {
    EdiDecoder decoder;
    EtiFrame frame;
    Digest digest;
    std::int64_t frames = 0;
    for (const Bytes& datagram : datagrams) {
        decoder.PushDatagram(datagram);
        while (decoder.NextFrame(&frame)) {
            CheckFrame(frame, &digest);
            ++frames;
        }
    }
    decoder.Flush();
    while (decoder.NextFrame(&frame)) {
        CheckFrame(frame, &digest);
        ++frames;
    }
    CheckCounters(decoder.Counters(), frames);
}

void ReadAsSource(const Bytes& bytes) {
    SourceOptions options;
    options.format = InputFormat::kEdi;
    OpenResult opened = OpenSuperFrameSource(bytes, options);
    if (opened.error != OpenError::kOk) {
        Check(opened.source == nullptr && !opened.message.empty());
        return;
    }
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    int count = 0;
    while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        Check(frame.size() == static_cast<std::size_t>(110 * opened.source->Info().s));
        Check(frame[0] == 0x00 && frame[1] == 0xFF);
        ++count;
    }
    Check(opened.source->Rewind());
    int again = 0;
    while (opened.source->Next(&frame, &stats) == ReadResult::kFrame) {
        ++again;
    }
    Check(again == count);
}

// EDI units of a small generated ensemble, made once per form.
const std::vector<Bytes>& Units(std::uint8_t form) {
    static std::vector<Bytes> cache[8];
    const int key = form % 8;
    if (cache[key].empty()) {
        StreamSettings a;
        a.s = 2;
        StreamSettings b;
        b.s = 1;
        b.auCount = 3;
        const Bytes eti = MakeEtiEnsemble(DefaultEnsemble({a, b}), 3, {}, 1);
        ByteReader reader(eti);
        EtiReader frames(&reader);
        EtiFrame frame;
        PftSendOptions send;
        send.fec = key != 0;
        send.fragments = 1 + key * 3;
        send.rsK = 40 + 20 * key;
        std::uint16_t seq = 0;
        while (frames.Next(&frame) == EtiResult::kFrame) {
            const Bytes packet = MakeAfPacket(seq, MakeEtiTagPayload(frame));
            if (key == 0) {
                cache[key].push_back(packet);
            } else {
                for (Bytes& fragment : MakePftFragments(packet, seq, send)) {
                    cache[key].push_back(std::move(fragment));
                }
            }
            ++seq;
        }
    }
    return cache[key];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0] % 5;
    const std::uint8_t flags = data[1];
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    switch (mode) {
        case 0: {
            Digest whole;
            Digest pieces;
            ReadStream(rest, 1 + flags, &whole, &pieces);
            break;
        }
        case 1: {
            std::vector<Bytes> datagrams;
            for (std::size_t at = 0; at + 2 <= rest.size();) {
                const std::size_t length = (rest[at] << 8) | rest[at + 1];
                at += 2;
                const std::size_t take = std::min(length, rest.size() - at);
                datagrams.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                       rest.begin() + static_cast<std::ptrdiff_t>(at + take));
                at += take;
            }
            ReadDatagrams(datagrams);
            break;
        }
        case 2: {
            std::vector<Bytes> units = Units(flags);
            if (units.empty()) {
                return 0;
            }
            for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
                const std::size_t unit = rest[i] % units.size();
                const std::uint8_t mask = rest[i + 2];
                if (mask == 0) {
                    units.erase(units.begin() + static_cast<std::ptrdiff_t>(unit));
                } else if (mask == 1) {
                    units.insert(units.begin() + static_cast<std::ptrdiff_t>(unit), units[unit]);
                } else if (mask == 2 && unit + 1 < units.size()) {
                    std::swap(units[unit], units[unit + 1]);
                } else {
                    Bytes& bytes = units[unit];
                    bytes[rest[i + 1] % bytes.size()] ^= mask;
                }
                if (units.empty()) {
                    return 0;
                }
            }
            Bytes stream;
            for (const Bytes& unit : units) {
                stream.insert(stream.end(), unit.begin(), unit.end());
            }
            Digest whole;
            Digest pieces;
            ReadStream(stream, 1 + (flags >> 3), &whole, &pieces);
            ReadDatagrams(units);
            ReadAsSource(stream);
            break;
        }
        case 3: {
            EtiFrame frame;
            DetiFields deti;
            const TagPacketResult result = ParseTagPacket(rest, &frame, &deti);
            Check(result.deti == frame.headerOk);
            Digest digest;
            CheckFrame(frame, &digest);
            break;
        }
        default: {
            if (rest.size() < 6) {
                return 0;
            }
            const int f = 1 + rest[0] % 64;
            const int rsK = 1 + rest[1] % 207;
            const int rsZ = rest[2] % rsK;
            const std::span<const std::uint8_t> body = rest.subspan(6);
            const int s = static_cast<int>(body.size()) / f;
            if (s == 0) {
                return 0;
            }
            std::vector<std::uint8_t> present(static_cast<std::size_t>(f));
            const std::uint32_t mask = (rest[3] << 16) | (rest[4] << 8) | rest[5];
            for (int i = 0; i < f; ++i) {
                present[static_cast<std::size_t>(i)] = (mask >> (i % 24)) & 1;
            }
            PftFecDecoder fec;
            const PftFecResult result = fec.Decode(body.first(static_cast<std::size_t>(f * s)), f,
                                                   s, rsK, rsZ, present, (flags & 1) != 0);
            if (result.ok) {
                Check(result.afPacket.size() >= 12);
                Check((result.afPacket.size() + static_cast<std::size_t>(rsZ)) %
                          static_cast<std::size_t>(rsK) ==
                      0);
            }
            break;
        }
    }
    return 0;
}

// Fuzzes the channel decoder. The first byte picks what the rest is:
//   even  FIGs: the bytes (up to 29 at a time) become the FIGs of every FIB, CRCs good, coded as
//         the FIC; the MSC's soft bits are the bytes again, over and over; so FIG 0/1 sets up
//         sub-channels of any kind and place, and the decoder cuts and decodes them
//   odd   soft bits: every soft bit of the frames is the input's bytes over and over
// Byte 1 drives the frame indices (a jump loses frames, a step back restarts). Invariants:
// every ETI-NI frame passes input/'s reader (header and MST CRCs, layout), and its FCT runs on.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "input/eti/eti_reader.h"
#include "rf/frame/ensemble_decoder.h"
#include "tests/rf/support/channel_encoder.h"

namespace {

using namespace korvo::rf;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const bool figs = (data[0] & 1) == 0;
    const std::uint8_t indexing = data[1];
    const std::span<const std::uint8_t> rest(data + 2, size - 2);

    static auto frame = std::make_unique<DemodulatedFrame>();
    std::size_t next = 0;
    auto fill = [&](SoftBit* bits, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            bits[i] = static_cast<SoftBit>(rest[next]);
            next = (next + 1) % rest.size();
        }
    };
    fill(frame->bits.data(), frame->bits.size());
    if (figs) {
        const auto fib = test::MakeFib(rest.first(std::min<std::size_t>(rest.size(), 29)));
        std::vector<std::uint8_t> fic;
        for (int i = 0; i < kFibsPerCif; ++i) {
            fic.insert(fic.end(), fib.begin(), fib.end());
        }
        const auto coded = test::EncodeBlock(fic, FicProfile());
        for (int c = 0; c < kCifsPerFrame; ++c) {
            for (int i = 0; i < kFicBitsPerCif; ++i) {
                frame->bits[static_cast<std::size_t>(c * kFicBitsPerCif + i)] =
                    coded[static_cast<std::size_t>(i)] ? -60 : 60;
            }
        }
    }

    EnsembleDecoder decoder;
    std::vector<std::array<std::uint8_t, 6144>> out;
    std::uint64_t index = 5;
    for (int f = 0; f < 6; ++f) {
        frame->index = index;
        decoder.Decode(*frame, out);
        // Mostly the next frame; now and then a jump or a step back.
        const int step = (indexing >> (f % 4 * 2)) & 3;
        index = step == 3 ? index - 2 : index + 1 + static_cast<std::uint64_t>(step == 2 ? 3 : 0);
    }
    for (const auto& eti : out) {
        korvo::input::EtiFrame parsed;
        Check(korvo::input::EtiReader::ParseFrame(eti, &parsed));
        Check(parsed.mstCrcOk && parsed.ficPresent && parsed.fic.size() == 96);
    }
    const ChannelStats stats = decoder.Stats();
    Check(stats.fibs == 6u * 12u);
    Check(stats.bitErrorRate >= 0 && stats.bitErrorRate <= 1);
    return 0;
}

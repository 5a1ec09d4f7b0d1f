// Fuzzes the recording readers. The first byte picks what the rest is:
//   0-1  the input itself, opened with format auto (0) or with the format and options in byte 1
//   2    a generated stream (ETI, RS or plain file, from byte 1) damaged by XOR at the positions
//        and values in the remaining bytes, so that mutations reach the deep paths at once
//   3    frames for SuperFrameSync, with s and RS from byte 1
//   4    FIBs for the FIC decoder
// Built as read_recording_fixed_crc, the ETI-NI header, MST and FIB checksums (and FL) of modes
// 0-2 and 4 are rewritten after the mutation, so that mutated headers and FIGs get past them.
// Invariants: every delivered super frame is 110*s bytes and begins 0x00 0xFF; the counts add
// up; after the end, Next keeps saying so; a rewind reads the same super frames again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/input/eti_crc_fixer.h"
#include "input/dabplus/super_frame_sync.h"
#include "input/eti/fic_decoder.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"

namespace {

using namespace korvo::input;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

int Drain(SuperFrameSource* source) {
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    int count = 0;
    ReadResult result;
    while ((result = source->Next(&frame, &stats)) == ReadResult::kFrame) {
        Check(frame.size() == static_cast<std::size_t>(110 * source->Info().s));
        Check(frame[0] == 0x00 && frame[1] == 0xFF);
        Check(stats.index == count);
        Check(stats.rsUncorrectableCodewords >= 0 &&
              stats.rsUncorrectableCodewords <= source->Info().s);
        ++count;
    }
    Check(source->Next(&frame, &stats) == result);
    Check(source->Totals().superFrames >= count);
    return count;
}

void OpenAndDrain(std::vector<std::uint8_t> bytes, const SourceOptions& options) {
    OpenResult opened = OpenSuperFrameSource(bytes, options);
    if (opened.error != OpenError::kOk) {
        Check(opened.source == nullptr && !opened.message.empty());
        return;
    }
    const int first = Drain(opened.source.get());
    Check(opened.source->Rewind());
    Check(Drain(opened.source.get()) == first);
}

SourceOptions OptionsFrom(std::uint8_t flags) {
    SourceOptions options;
    options.format = static_cast<InputFormat>(flags & 3);
    options.rsEnabled = (flags & 4) == 0;
    if (flags & 8) {
        options.bitrateKbps = 8 * (1 + (flags >> 4));
    }
    if (options.format == InputFormat::kEti && (flags & 0x10)) {
        options.subchannelId = 1 + (flags >> 5) % 3;
        options.bitrateKbps = 0;
    }
    return options;
}

SourceOptions WithRs(bool rsEnabled) {
    SourceOptions options;
    options.rsEnabled = rsEnabled;
    return options;
}

// A generated stream damaged by the changes in `rest`. `flags` give the layout and the container:
// bits 5-6 an ETI ensemble of two services (0), an RS (1) or plain (2) super-frame file, or an
// ETI ensemble of 64 services at 8 kbit/s (3), the most streams a frame carries.
std::vector<std::uint8_t> DamagedStream(std::uint8_t flags, std::span<const std::uint8_t> rest) {
    StreamSettings settings;
    static constexpr int kAuCounts[] = {2, 3, 4, 6};
    settings.auCount = kAuCounts[flags & 3];
    settings.s = 1 + ((flags >> 2) & 3);
    settings.stereo = (flags & 0x10) != 0;
    std::vector<std::uint8_t> bytes;
    const int container = (flags >> 5) & 3;
    if (container == 0) {
        bytes = MakeEtiEnsemble(DefaultEnsemble({settings, settings}), 3, {}, flags);
    } else if (container == 3) {
        settings.s = 1;
        EnsembleSettings full = DefaultEnsemble(std::vector<StreamSettings>(64, settings));
        for (std::size_t i = 0; i < full.services.size(); ++i) {
            full.services[i].subchannelId = static_cast<int>(i);
        }
        bytes = MakeEtiEnsemble(full, 2, {}, flags);
    } else {
        bytes = MakeSuperFrameFile(settings, 4, container == 1, {}, flags);
    }
    if (bytes.empty()) {
        return bytes;
    }
    // Three bytes per change: a position (16 bits, scaled to the stream) and an XOR mask.
    for (std::size_t i = 0; i + 3 <= rest.size(); i += 3) {
        const std::size_t at = ((rest[i] << 8 | rest[i + 1]) * bytes.size()) >> 16;
        bytes[at] ^= rest[i + 2];
    }
    if (rest.size() % 3 == 1) {
        bytes.resize(bytes.size() * rest.back() / 256);  // and a cut
    }
    return bytes;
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
        case 0:
            OpenAndDrain(korvo::fuzz::RecordingInput(data + 1, size - 1), {});
            break;
        case 1:
            OpenAndDrain(korvo::fuzz::RecordingInput(rest.data(), rest.size()), OptionsFrom(flags));
            break;
        case 2: {
            std::vector<std::uint8_t> bytes = DamagedStream(flags, rest);
            if (korvo::fuzz::kFixEtiCrcs) {
                korvo::fuzz::FixEtiCrcs(bytes);
            }
            OpenAndDrain(std::move(bytes), WithRs((flags & 0x80) == 0));
            break;
        }
        case 3: {
            SuperFrameSync sync;
            const int s = 1 + flags % 24;
            const bool rsProtected = (flags & 0x40) == 0;
            Check(sync.Configure(s, rsProtected, (flags & 0x80) == 0));
            const std::size_t frameBytes = sync.FrameBytes();
            for (std::size_t at = 0; at + frameBytes <= rest.size(); at += frameBytes) {
                SyncedSuperFrame out;
                if (sync.Push(rest.subspan(at, frameBytes), &out)) {
                    Check(out.bytes.size() == static_cast<std::size_t>(110 * s));
                    Check(out.bytes[0] == 0x00 && out.bytes[1] == 0xFF);
                }
            }
            break;
        }
        case 4: {
            std::vector<std::uint8_t> fibs(rest.begin(), rest.end());
            if (korvo::fuzz::kFixEtiCrcs) {
                korvo::fuzz::FixFibCrcs(fibs);
            }
            FicDecoder fic;
            fic.DecodeFic(fibs);
            const EnsembleListing listing = fic.Listing();
            Check(listing.services.size() <= 64);
            break;
        }
    }
    return 0;
}

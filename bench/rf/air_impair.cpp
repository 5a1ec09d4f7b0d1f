// Makes an impaired copy of a u8 I/Q recording with the tests' channel, for the receiver
// benchmark (air_bench.sh):
//
//   air_impair IN.u8.iq OUT.u8.iq [--snr DB] [--carrier HZ] [--clock PPM] [--doppler HZ]
//                                 [--drop SECONDS:SAMPLES] [--seed N]
//                                 [--sfn MAIN:SUB:MAIN2:SUB2:LEVEL_DB:DELAY_US]
//
// --doppler turns on two-path Rayleigh fading (the second path 5 us later, 3 dB weaker), --drop
// cuts SAMPLES out at SECONDS, as a USB overrun would. --sfn adds a second transmitter of a
// single-frequency network before the channel: the input (whose TII is MAIN/SUB) with its TII
// moved to MAIN2/SUB2, LEVEL_DB against the input and DELAY_US later. The output is written as the
// input's scale (full scale 1.0 at 128 counts), clipped to 0..255.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rf/source/iq_format.h"
#include "tests/rf/support/channel.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: air_impair IN.u8.iq OUT.u8.iq [options]\n");
        return 2;
    }
    korvo::rf::test::ChannelOptions channel;
    double dropAt = -1;
    int sfn[4] = {-1, -1, -1, -1};
    double sfnLevelDb = 0;
    double sfnDelayUs = 0;
    std::size_t dropCount = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--snr") {
            channel.snrDb = std::atof(value);
        } else if (option == "--carrier") {
            channel.carrierOffsetHz = std::atof(value);
        } else if (option == "--clock") {
            channel.clockOffsetPpm = std::atof(value);
        } else if (option == "--doppler") {
            channel.fading = true;
            channel.dopplerHz = std::atof(value);
            channel.secondPathDelayUs = 5;
        } else if (option == "--drop") {
            dropAt = std::atof(value);
            dropCount = static_cast<std::size_t>(std::atoll(std::strchr(value, ':') + 1));
        } else if (option == "--sfn") {
            if (std::sscanf(value, "%d:%d:%d:%d:%lf:%lf", &sfn[0], &sfn[1], &sfn[2], &sfn[3],
                            &sfnLevelDb, &sfnDelayUs) != 6) {
                std::fprintf(stderr,
                             "air_impair: --sfn takes MAIN:SUB:MAIN2:SUB2:LEVEL_DB:DELAY_US\n");
                return 2;
            }
        } else if (option == "--seed") {
            channel.seed = static_cast<std::uint64_t>(std::atoll(value));
        } else {
            std::fprintf(stderr, "air_impair: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[1 << 16];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
        bytes.insert(bytes.end(), block, block + n);
    }
    std::fclose(in);
    std::vector<korvo::rf::Sample> samples(bytes.size() / 2);
    korvo::rf::ConvertIqSamples(korvo::rf::IqFormat::kU8, bytes, samples);
    if (sfn[0] >= 0) {
        const std::vector<korvo::rf::Sample> second =
            korvo::rf::test::RecodeTii(samples, sfn[0], sfn[1], sfn[2], sfn[3]);
        samples = korvo::rf::test::Superpose(samples, second, sfnLevelDb,
                                             static_cast<int>(std::lround(sfnDelayUs * 2.048)));
    }
    std::vector<korvo::rf::Sample> out = korvo::rf::test::ApplyChannel(samples, channel);
    if (dropAt >= 0) {
        out = korvo::rf::test::DropSamples(out, static_cast<std::size_t>(dropAt * 2048000),
                                           dropCount);
    }
    bytes.resize(2 * out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float parts[2] = {out[i].real(), out[i].imag()};
        for (int c = 0; c < 2; ++c) {
            bytes[2 * i + c] = static_cast<std::uint8_t>(
                std::clamp(std::lround(parts[c] * 128.0f + 127.5f), 0L, 255L));
        }
    }
    std::FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}

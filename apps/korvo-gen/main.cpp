// korvo-gen: synthetic DAB+ test streams (plain or RS-protected super-frame files, or ETI-NI
// ensembles, which may also carry DAB (MPEG Layer II) services), with damage on request. The same
// seed gives the same bytes.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/korvo-gen/mp2_encoder.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "korvo_version.h"

namespace {

using korvo::input::AuPayload;
using korvo::input::Damage;
using korvo::input::InputFormat;
using korvo::input::StreamSettings;

// One --mp2-service argument: KBPS, or KBPS:stereo|joint|mono.
bool ParseMp2Service(const std::string& text, Mp2ToneSettings* settings) {
    const std::size_t colon = text.find(':');
    const std::string rate = text.substr(0, colon);
    const std::string mode = colon == std::string::npos ? "stereo" : text.substr(colon + 1);
    if (rate.empty() || rate.size() > 3 ||
        rate.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    settings->bitrateKbps = std::stoi(rate);
    if (mode == "stereo") {
        settings->mode = Mp2Mode::kStereo;
    } else if (mode == "joint") {
        settings->mode = Mp2Mode::kJointStereo;
    } else if (mode == "mono") {
        settings->mode = Mp2Mode::kMono;
    } else {
        return false;
    }
    return ValidMp2Bitrate(settings->bitrateKbps, settings->mode);
}

// One --dabp-service argument: FILE:KBPS[:LABEL] (the file's name may hold colons; the bitrate is
// the first field after the last one that is not a label).
bool ParseDabpService(const std::string& text, std::string* path, int* kbps, std::string* label) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string last = text.substr(colon + 1);
    std::string before = text.substr(0, colon);
    const auto isRate = [](const std::string& field) {
        return !field.empty() && field.size() <= 3 &&
               field.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!isRate(last)) {
        *label = last;
        colon = before.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        last = before.substr(colon + 1);
        before = before.substr(0, colon);
    }
    if (!isRate(last) || before.empty()) {
        return false;
    }
    *kbps = std::stoi(last);
    *path = before;
    return *kbps >= 8 && *kbps <= 192 && *kbps % 8 == 0;
}

// The whole super frames of 120 * s bytes in an RS-protected super-frame file.
bool ReadSuperFrames(const std::string& path, int s,
                     std::vector<std::vector<std::uint8_t>>* superFrames) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(120 * s));
    while (std::fread(frame.data(), 1, frame.size(), file) == frame.size()) {
        superFrames->push_back(frame);
    }
    std::fclose(file);
    return !superFrames->empty();
}

int Run(int argc, char** argv) {
    CLI::App app{"Writes synthetic DAB+ audio streams for tests.", "korvo-gen"};
    app.set_version_flag("--version", std::string("korvo-gen ") + KORVO_VERSION);
    std::string output = "-";
    std::string formatName = "dabp";
    std::string payloadName = "random";
    int auCount = 2;
    bool stereo = false;
    bool ps = false;
    int bitrate = 32;
    int count = 10;
    int services = 1;
    std::vector<std::string> mp2Services;
    std::string ensembleLabel = "Korvo Test";
    std::uint32_t seed = 1;
    Damage damage;
    app.add_option("-o,--output", output, "output file, - for stdout")->capture_default_str();
    app.add_option("-f,--format", formatName,
                   "sf (110*s bytes per super frame), dabp (120*s, RS), eti")
        ->check(CLI::IsMember({"sf", "dabp", "eti"}))
        ->capture_default_str();
    app.add_option("--aus", auCount,
                   "AUs per super frame: 2, 3, 4 or 6 (dac_rate/sbr_flag 0/1, 1/1, 0/0, 1/0)")
        ->check(CLI::IsMember({2, 3, 4, 6}))
        ->capture_default_str();
    app.add_flag("--stereo", stereo, "aac_channel_mode 1 (a CPE in silent AUs)");
    app.add_flag("--ps", ps, "ps_flag 1");
    app.add_option("-b,--bitrate", bitrate, "kbit/s, 8 to 192 in steps of 8")
        ->check(CLI::Range(8, 192))
        ->capture_default_str();
    // The stream is built in memory: up to an hour of audio (30000 super frames of 120 ms).
    app.add_option("-n,--count", count, "super frames (per service), at most 30000")
        ->check(CLI::Range(0, 30000))
        ->capture_default_str();
    app.add_option("--payload", payloadName, "AU contents: random, or silent AAC-LC")
        ->check(CLI::IsMember({"random", "silent"}))
        ->capture_default_str();
    app.add_option("--services", services, "DAB+ services in an ETI ensemble, all of this layout")
        ->check(CLI::Range(0, 12))
        ->capture_default_str();
    app.add_option("--mp2-service", mp2Services,
                   "adds a DAB (MPEG Layer II) service to the ETI ensemble, after the DAB+ ones: "
                   "KBPS[:stereo|joint|mono], 48 kHz, a tone encoded with libavcodec (repeat or "
                   "separate with commas for more)")
        ->delimiter(',');
    std::vector<std::string> dabpServices;
    app.add_option("--dabp-service", dabpServices,
                   "adds a DAB+ service to the ETI ensemble that carries the super frames of an "
                   "RS-protected super-frame file, looped: FILE:KBPS[:LABEL] (repeat for more)");
    app.add_option("--ensemble-label", ensembleLabel, "ETI ensemble label")->capture_default_str();
    app.add_option("--ber", damage.bitErrorRate, "bit error rate over every super frame as sent")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--correctable-burst-every", damage.correctableBurstEvery,
                   "every n-th super frame gets 3 bad bytes per RS codeword")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--uncorrectable-burst-every", damage.uncorrectableBurstEvery,
                   "every n-th super frame gets 6 bad bytes per RS codeword")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--drop-frames", damage.dropEtiFrames, "ETI frame numbers to leave out")
        ->delimiter(',');
    app.add_option("--garbage", damage.garbagePrefix, "random bytes before the stream");
    app.add_option("--seed", seed, "random seed")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (bitrate % 8 != 0) {
        std::fprintf(stderr, "korvo-gen: %d kbit/s is no DAB+ bitrate (8 to 192 in steps of 8)\n",
                     bitrate);
        return 2;
    }
    StreamSettings settings;
    settings.auCount = auCount;
    settings.stereo = stereo;
    settings.ps = ps;
    settings.s = bitrate / 8;
    settings.payload = payloadName == "silent" ? AuPayload::kSilentAac : AuPayload::kRandom;

    InputFormat format = InputFormat::kRsSuperFrames;
    korvo::input::ParseInputFormat(formatName, &format);
    std::vector<Mp2ToneSettings> tones;
    for (const std::string& text : mp2Services) {
        Mp2ToneSettings tone;
        if (!ParseMp2Service(text, &tone)) {
            std::fprintf(stderr,
                         "korvo-gen: --mp2-service %s: give KBPS[:stereo|joint|mono], an MPEG-1 "
                         "Layer II bitrate for the mode (mono 32-192, stereo 64-384 kbit/s)\n",
                         text.c_str());
            return 2;
        }
        tone.frequencyHz = 440.0 + 110.0 * static_cast<double>(tones.size());
        tones.push_back(tone);
    }
    if (!tones.empty() && format != InputFormat::kEti) {
        std::fprintf(stderr, "korvo-gen: --mp2-service needs an ETI ensemble (-f eti)\n");
        return 2;
    }
    if (format == InputFormat::kEti && services == 0 && tones.empty() && dabpServices.empty()) {
        std::fprintf(stderr,
                     "korvo-gen: an ensemble needs a service (--services or --mp2-service)\n");
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    if (format == InputFormat::kEti) {
        korvo::input::EnsembleSettings ensemble =
            korvo::input::DefaultEnsemble(std::vector<StreamSettings>(services, settings));
        ensemble.label = ensembleLabel;
        for (const std::string& text : dabpServices) {
            std::string path;
            int kbps = 0;
            std::string label;
            if (!ParseDabpService(text, &path, &kbps, &label)) {
                std::fprintf(stderr,
                             "korvo-gen: --dabp-service %s: give FILE:KBPS[:LABEL], KBPS 8 to 192 "
                             "in steps of 8\n",
                             text.c_str());
                return 2;
            }
            std::vector<std::vector<std::uint8_t>> superFrames;
            if (!ReadSuperFrames(path, kbps / 8, &superFrames)) {
                std::fprintf(stderr,
                             "korvo-gen: --dabp-service %s: no whole super frame of %d bytes\n",
                             text.c_str(), 120 * (kbps / 8));
                return 1;
            }
            StreamSettings recorded = settings;
            recorded.s = kbps / 8;
            korvo::input::EnsembleService service;
            service.serviceId = static_cast<std::uint32_t>(0xF001 + ensemble.services.size());
            service.subchannelId = static_cast<int>(ensemble.services.size()) + 1;
            service.label =
                label.empty() ? "Korvo " + std::to_string(ensemble.services.size() + 1) : label;
            service.settings = recorded;
            service.superFrames = std::move(superFrames);
            ensemble.services.push_back(std::move(service));
        }
        for (std::size_t i = 0; i < tones.size(); ++i) {
            korvo::input::AppendMpegService(&ensemble, {});
        }
        // One MPEG frame per ETI frame at 48 kHz: as many as the ensemble has ETI frames.
        const int mpegFrames = std::max(1, korvo::input::EtiFramesOfEnsemble(ensemble, count));
        for (std::size_t i = 0; i < tones.size(); ++i) {
            Mp2Encoding encoding;
            std::string error;
            if (!EncodeMp2Tone(tones[i], mpegFrames, &encoding, &error)) {
                std::fprintf(stderr, "korvo-gen: --mp2-service %s: %s\n", mp2Services[i].c_str(),
                             error.c_str());
                return 1;
            }
            ensemble.services[ensemble.services.size() - tones.size() + i].mpegFrames =
                std::move(encoding.frames);
        }
        bytes = korvo::input::MakeEtiEnsemble(ensemble, count, damage, seed);
        if (bytes.empty() && count > 0) {
            std::fprintf(stderr,
                         "korvo-gen: %d services of %d kbit/s%s do not fit in an ETI frame\n",
                         services, bitrate, tones.empty() ? "" : " and the MPEG services");
            return 2;
        }
    } else {
        bytes = korvo::input::MakeSuperFrameFile(
            settings, count, format == InputFormat::kRsSuperFrames, damage, seed);
    }
    std::FILE* out = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        std::perror(("korvo-gen: " + output).c_str());
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "korvo-gen: %s: write failed\n", output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // CLI11 reports through exceptions; none may leave main.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvo-gen: %s\n", e.what());
        return 1;
    }
}

// korvo-gen run as a program: what it writes reads back through the input layer as generated,
// and bad arguments are refused with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/korvo-gen/mp2_encoder.h"
#include "input/gen/stream_generator.h"
#include "input/source/mpeg_audio_source.h"
#include "input/source/super_frame_source.h"

namespace {

const std::string kProgram = KORVO_BINARY_DIR "/apps/korvo-gen/korvo-gen";

struct GenResult {
    int status = -1;
    std::vector<std::uint8_t> out;
    std::string err;
};

GenResult Gen(const std::string& args) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvo_gen_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "out.bin";
    const auto err = dir / "err.txt";
    const std::string command =
        kProgram + " " + args + " > " + out.string() + " 2> " + err.string();
    GenResult run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream o(out, std::ios::binary);
    run.out.assign(std::istreambuf_iterator<char>(o), {});
    std::ifstream e(err);
    run.err.assign(std::istreambuf_iterator<char>(e), {});
    std::filesystem::remove_all(dir);
    return run;
}

TEST(KorvoGenTest, WritesWhatTheLibraryWrites) {
    const GenResult dabp = Gen("-f dabp --aus 3 --stereo -b 72 -n 4 --seed 9");
    ASSERT_EQ(dabp.status, 0) << dabp.err;
    korvo::input::StreamSettings settings;
    settings.auCount = 3;
    settings.stereo = true;
    settings.s = 9;
    EXPECT_EQ(dabp.out, korvo::input::MakeSuperFrameFile(settings, 4, true, {}, 9));

    const GenResult eti =
        Gen("-f eti --services 2 -b 48 -n 3 --payload silent --drop-frames 4 --seed 2");
    ASSERT_EQ(eti.status, 0) << eti.err;
    korvo::input::SourceOptions options;
    options.serviceLabel = "Korvo 2";
    auto opened = korvo::input::OpenSuperFrameSource(eti.out, options);
    ASSERT_EQ(opened.error, korvo::input::OpenError::kOk) << opened.message;
    EXPECT_EQ(opened.source->Info().bitrateKbps, 48);
    std::span<const std::uint8_t> frame;
    korvo::input::SuperFrameStats stats;
    int count = 0;
    while (opened.source->Next(&frame, &stats) == korvo::input::ReadResult::kFrame) {
        ++count;
    }
    EXPECT_EQ(count, 2);  // service 2 starts at frame 1: frame 4 belonged to its first super frame
    EXPECT_EQ(opened.source->Totals().etiLostFrames, 1);
}

// DAB services after the DAB+ ones, each a tone of its own (440 Hz, 550 Hz, ...).
TEST(KorvoGenTest, WritesDabServicesOfLayerIIFrames) {
    const GenResult eti = Gen("-f eti -b 48 -n 4 --mp2-service 128,64:mono --seed 3");
    ASSERT_EQ(eti.status, 0) << eti.err;
    korvo::input::StreamSettings settings;
    settings.s = 6;
    korvo::input::EnsembleSettings ensemble = korvo::input::DefaultEnsemble({settings});
    const Mp2Mode modes[] = {Mp2Mode::kStereo, Mp2Mode::kMono};
    for (int i = 0; i < 2; ++i) {
        korvo::input::AppendMpegService(&ensemble, {});
    }
    bool crcProtected = false;
    for (int i = 0; i < 2; ++i) {
        Mp2ToneSettings tone;
        tone.bitrateKbps = i == 0 ? 128 : 64;
        tone.mode = modes[i];
        tone.frequencyHz = 440 + 110 * i;
        Mp2Encoding encoding;
        std::string error;
        ASSERT_TRUE(
            EncodeMp2Tone(tone, korvo::input::EtiFramesOfEnsemble(ensemble, 4), &encoding, &error))
            << error;
        crcProtected = encoding.crcProtected;
        ensemble.services[1 + i].mpegFrames = encoding.frames;
    }
    EXPECT_EQ(eti.out, korvo::input::MakeEtiEnsemble(ensemble, 4, {}, 3));

    korvo::input::SourceOptions options;
    options.serviceLabel = "Korvo 3";
    auto opened = korvo::input::OpenMpegAudioSource(eti.out, options);
    ASSERT_EQ(opened.error, korvo::input::OpenError::kOk) << opened.message;
    EXPECT_EQ(opened.source->Info().subchannelKbps, 64);
    std::span<const std::uint8_t> frame;
    korvo::input::MpegFrameStats stats;
    int count = 0;
    while (opened.source->Next(&frame, &stats) == korvo::input::ReadResult::kFrame) {
        EXPECT_EQ(stats.header.mode, korvo::input::MpegChannelMode::kMono);
        EXPECT_EQ(stats.crc, crcProtected ? korvo::input::MpegCrcStatus::kOk
                                          : korvo::input::MpegCrcStatus::kUnprotected);
        ++count;
    }
    EXPECT_EQ(count, 20);  // 22 ETI frames, of which the first 2 come before its phase
}

TEST(KorvoGenTest, RefusesBadArguments) {
    for (const char* args :
         {"-b 50", "-b 200", "--aus 5", "-f mp3", "--bogus", "-f eti --mp2-service 80",
          "-f eti --mp2-service 224:mono", "-f eti --mp2-service 128:quad",
          "-f eti --mp2-service x", "-f dabp --mp2-service 128", "-f eti --services 0"}) {
        const GenResult run = Gen(args);
        EXPECT_NE(run.status, 0) << args;
        EXPECT_FALSE(run.err.empty()) << args;
        EXPECT_TRUE(run.out.empty()) << args;
    }
}

}  // namespace

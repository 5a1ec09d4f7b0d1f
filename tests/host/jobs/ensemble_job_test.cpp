// Several services in one pass, in process: the multi-pin graph (a source pin, a splitter and a
// sink per DAB+ service, a worker per DAB service) and the --fast driver against the
// single-service driver, file by file; a service whose output fails alone; and the MP2 sinks.
// Under TSan this is the run of the multi-pin graph with all its threads.
#include "host/jobs/ensemble_job.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvo-gen/mp2_encoder.h"
#include "host/feed/frame_ring.h"
#include "host/jobs/restartable_source.h"
#include "host/sinks/mp2_sink.h"
#include "host/sinks/output_file.h"
#include "input/gen/stream_generator.h"
#include "input/mpeg/mpeg_audio_frame.h"
#include "tests/host/sinks/wav_header_checks.h"
#include "tests/pad/pad_builders.h"

using namespace korvo::host;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvo::input::ServiceKind;

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<Bytes> Tone(int kbps, Mp2Mode mode, int count) {
    Mp2ToneSettings settings;
    settings.bitrateKbps = kbps;
    settings.mode = mode;
    Mp2Encoding encoding;
    std::string error;
    EXPECT_TRUE(EncodeMp2Tone(settings, count, &encoding, &error)) << error;
    return encoding.frames;
}

class EnsembleJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("korvo_ensemble_job_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Three DAB+ layouts with silent AAC, a stereo and a mono DAB service.
    static Bytes Ensemble(int superFrames) {
        korvo::input::StreamSettings a, b, c;
        a.auCount = 6;
        a.stereo = true;
        a.s = 12;
        b.auCount = 2;
        b.s = 3;
        c.auCount = 3;
        c.ps = true;
        c.s = 6;
        for (auto* settings : {&a, &b, &c}) {
            settings->payload = korvo::input::AuPayload::kSilentAac;
        }
        auto ensemble = korvo::input::DefaultEnsemble({a, b, c});
        const int etiFrames = korvo::input::EtiFramesOfEnsemble(ensemble, superFrames) + 2;
        korvo::input::AppendMpegService(&ensemble, Tone(128, Mp2Mode::kStereo, etiFrames));
        korvo::input::AppendMpegService(&ensemble, Tone(64, Mp2Mode::kMono, etiFrames));
        return korvo::input::MakeEtiEnsemble(ensemble, superFrames, {}, 31);
    }

    // Every service of `eti` into `out`, one file per task.
    JobResult Run(const Bytes& eti, const std::string& out, Container container, bool fast,
                  std::vector<ServiceTask>& tasks, std::vector<ServiceResult>& results,
                  std::optional<std::size_t> threads = std::nullopt) {
        auto opened = korvo::input::OpenEnsemble(eti, {});
        EXPECT_EQ(opened.error, korvo::input::OpenError::kOk) << opened.message;
        fs::create_directories(dir / out);
        tasks.clear();
        for (const auto& stream : opened.streams) {
            ServiceTask task;
            task.stream = stream;
            task.container = container;
            task.outputPath = (dir / out / std::to_string(stream.service.subchannelId)).string();
            tasks.push_back(task);
        }
        EnsembleJobSettings settings;
        settings.fast = fast;
        settings.threads = threads;
        korvo::input::SourceTotals input;
        std::string error;
        const JobResult result =
            RunEnsembleJob(std::move(opened.reader), tasks, settings, results, input, error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(input.inputBytes, static_cast<std::int64_t>(eti.size()));
        return result;
    }

    // What the single-service driver writes for a DAB+ sub-channel.
    Bytes Single(const Bytes& eti, int subchannel, Container container) {
        korvo::input::SourceOptions options;
        options.subchannelId = subchannel;
        auto opened = korvo::input::OpenSuperFrameSource(eti, options);
        EXPECT_EQ(opened.error, korvo::input::OpenError::kOk) << opened.message;
        RestartableSource source(std::move(opened.source));
        JobSettings settings;
        settings.outputPath = (dir / "single").string();
        settings.container = container;
        OutputSession output(settings);
        SplitStats stats;
        std::string error;
        EXPECT_EQ(RunFast(source, settings, output, stats, error), JobResult::kOk) << error;
        return ReadBytes(dir / "single");
    }

    fs::path dir;
};

TEST_F(EnsembleJobTest, GraphAndFastWriteWhatTheSingleServiceDriverWrites) {
    const Bytes eti = Ensemble(12);
    for (const Container container : {Container::kRaw, Container::kWav}) {
        SCOPED_TRACE(container == Container::kRaw ? "raw" : "wav");
        std::vector<ServiceTask> tasks;
        std::vector<ServiceResult> graph, fast;
        ASSERT_EQ(Run(eti, "graph", container, false, tasks, graph), JobResult::kOk);
        ASSERT_EQ(Run(eti, "fast", container, true, tasks, fast), JobResult::kOk);
        ASSERT_EQ(tasks.size(), 5u);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const int subchannel = tasks[i].stream.service.subchannelId;
            SCOPED_TRACE("sub-channel " + std::to_string(subchannel));
            EXPECT_EQ(graph[i].status, ServiceStatus::kWritten) << graph[i].message;
            EXPECT_EQ(fast[i].status, ServiceStatus::kWritten) << fast[i].message;
            const Bytes written = ReadBytes(dir / "graph" / std::to_string(subchannel));
            EXPECT_FALSE(written.empty());
            EXPECT_TRUE(written == ReadBytes(dir / "fast" / std::to_string(subchannel)));
            if (tasks[i].stream.kind == ServiceKind::kDabPlus) {
                EXPECT_TRUE(written == Single(eti, subchannel, container));
                EXPECT_EQ(graph[i].superFrames.accepted, 12);
                EXPECT_EQ(graph[i].superFrames.accepted, fast[i].superFrames.accepted);
                EXPECT_EQ(graph[i].superFrames.accessUnits, fast[i].superFrames.accessUnits);
                EXPECT_EQ(graph[i].superFrames.bytes, fast[i].superFrames.bytes);
                EXPECT_EQ(graph[i].superFrames.input.superFrames,
                          fast[i].superFrames.input.superFrames);
            } else {
                EXPECT_EQ(graph[i].mpeg.input.frames, fast[i].mpeg.input.frames);
                EXPECT_EQ(graph[i].mpeg.output.frames,
                          static_cast<std::uint64_t>(graph[i].mpeg.input.frames));
                EXPECT_GT(graph[i].mpeg.output.frames, 55u);
            }
        }
    }
}

// The --fast driver's carriers: every service on the reader's thread, on one thread besides it,
// two services on one and three on another, or one each, over enough frames for many turns,
// give the same files and counts.
TEST_F(EnsembleJobTest, TheFastDriverWritesTheSameOnOneCarrierOrSeveral) {
    const Bytes eti = Ensemble(150);
    std::vector<ServiceTask> tasks;
    std::vector<ServiceResult> each;
    ASSERT_EQ(Run(eti, "each", Container::kWav, true, tasks, each, 5), JobResult::kOk);
    for (const std::size_t threads : {0u, 1u, 2u}) {
        SCOPED_TRACE(std::to_string(threads) + " carrier(s)");
        const std::string out = "carriers" + std::to_string(threads);
        std::vector<ServiceResult> results;
        ASSERT_EQ(Run(eti, out, Container::kWav, true, tasks, results, threads), JobResult::kOk);
        ASSERT_EQ(results.size(), 5u);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const std::string name = std::to_string(tasks[i].stream.service.subchannelId);
            SCOPED_TRACE("sub-channel " + name);
            EXPECT_EQ(results[i].status, ServiceStatus::kWritten) << results[i].message;
            const Bytes written = ReadBytes(dir / out / name);
            EXPECT_GT(written.size(), 1000u);
            EXPECT_TRUE(written == ReadBytes(dir / "each" / name));
            EXPECT_EQ(results[i].superFrames.accepted, each[i].superFrames.accepted);
            EXPECT_EQ(results[i].mpeg.input.frames, each[i].mpeg.input.frames);
        }
    }
}

// Fails the test and ends the program when the job has not returned in `seconds`: a job that
// hangs cannot be joined, and a hang is the fault looked for.
class Watchdog {
  public:
    explicit Watchdog(int seconds)
        : thread([this, seconds] {
              std::unique_lock<std::mutex> guard(lock);
              if (!wake.wait_for(guard, std::chrono::seconds(seconds), [this] { return done; })) {
                  ADD_FAILURE() << "the job did not return within " << seconds << " s";
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        wake.notify_one();
        thread.join();
    }

  private:
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

TEST_F(EnsembleJobTest, AServiceWhoseOutputFailsFailsAlone) {
    // More ETI frames than a queue holds, twice over: had a failed service kept its queue, the
    // reader would wait for it for ever, and every other service with it.
    const int superFrames = static_cast<int>(2 * FrameRing::kSlots / 5 + 100);
    const Bytes eti = Ensemble(superFrames);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "graph");
        auto opened = korvo::input::OpenEnsemble(eti, {});
        ASSERT_EQ(opened.error, korvo::input::OpenError::kOk);
        std::vector<ServiceTask> tasks;
        for (const auto& stream : opened.streams) {
            ServiceTask task;
            task.stream = stream;
            task.container = Container::kRaw;
            task.outputPath = (dir / std::to_string(stream.service.subchannelId)).string();
            tasks.push_back(task);
        }
        tasks[1].outputPath = (dir / "missing" / "2").string();  // a DAB+ service
        tasks[4].outputPath = (dir / "missing" / "5").string();  // a DAB service
        EnsembleJobSettings settings;
        settings.fast = fast;
        std::vector<ServiceResult> results;
        korvo::input::SourceTotals input;
        std::string error;
        JobResult run;
        {
            Watchdog watchdog(120);
            run = RunEnsembleJob(std::move(opened.reader), tasks, settings, results, input, error);
        }
        ASSERT_EQ(run, JobResult::kOk) << error;
        for (const std::size_t failed : {1u, 4u}) {
            EXPECT_EQ(results[failed].status, ServiceStatus::kFailed);
            EXPECT_NE(results[failed].message.find("cannot create"), std::string::npos)
                << results[failed].message;
        }
        // The others are whole: the reader did not wait for the failed ones.
        EXPECT_EQ(results[0].status, ServiceStatus::kWritten);
        EXPECT_EQ(results[0].superFrames.accepted, superFrames);
        EXPECT_EQ(results[2].superFrames.accepted, superFrames);
        EXPECT_EQ(results[3].status, ServiceStatus::kWritten);
        EXPECT_EQ(ReadBytes(dir / "4").size(), results[3].mpeg.output.bytes);
        EXPECT_GT(results[3].mpeg.output.frames, 5u * superFrames - 5);
    }
}

TEST_F(EnsembleJobTest, ADabServicesLabelAndSlideReachTheirOutputsInBothDrivers) {
    // The tone's frames carry a label and a slide in their X-PAD, as a DAB encoder writes it.
    const Bytes body(700, 0x3C);
    korvo::input::StreamSettings aac;
    aac.payload = korvo::input::AuPayload::kSilentAac;
    auto ensemble = korvo::input::DefaultEnsemble({aac});
    const int etiFrames = korvo::input::EtiFramesOfEnsemble(ensemble, 20);
    korvo::input::AppendMpegService(
        &ensemble,
        korvo::pad::testing::WithMpegPad(
            Tone(128, Mp2Mode::kStereo, etiFrames),
            korvo::pad::testing::LabelAndSlideXpads("Morning Light", "cover.jpg", body), 4));
    const Bytes eti = korvo::input::MakeEtiEnsemble(ensemble, 20, {}, 5);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "graph");
        const fs::path out = dir / (fast ? "fast" : "graph");
        fs::create_directories(out);
        auto opened = korvo::input::OpenEnsemble(eti, {});
        ASSERT_EQ(opened.error, korvo::input::OpenError::kOk) << opened.message;
        std::vector<ServiceTask> tasks;
        for (const auto& stream : opened.streams) {
            const std::string stem = (out / std::to_string(stream.service.subchannelId)).string();
            tasks.push_back({stream, stem, Container::kRaw, stem + ".dls.jsonl", stem + ".slides"});
        }
        ASSERT_EQ(tasks.size(), 2u);
        ASSERT_EQ(tasks[1].stream.kind, ServiceKind::kDabMpegAudio);
        EnsembleJobSettings settings;
        settings.fast = fast;
        std::vector<ServiceResult> results;
        korvo::input::SourceTotals input;
        std::string error;
        ASSERT_EQ(RunEnsembleJob(std::move(opened.reader), tasks, settings, results, input, error),
                  JobResult::kOk)
            << error;
        ASSERT_EQ(results[1].status, ServiceStatus::kWritten) << results[1].message;
        const korvo::pad::PadStats& pad = results[1].mpeg.pad;
        EXPECT_EQ(pad.labels, 1);
        EXPECT_EQ(pad.slidesComplete, 1);
        EXPECT_EQ(pad.dataGroupCrcFailures, 0);
        EXPECT_EQ(pad.accessUnits, etiFrames);
        // 24 frames of 24 ms after the label's own.
        const Bytes labels = ReadBytes(tasks[1].dlsPath);
        EXPECT_EQ(std::string(labels.begin(), labels.end()),
                  "{\"time\": 0.576, \"text\": \"Morning Light\"}\n");
        EXPECT_EQ(ReadBytes(fs::path(tasks[1].slidesDir) / "cover.jpg"), body);
    }
    for (const char* file : {"2.dls.jsonl", "2.slides/slides.jsonl", "2"}) {
        EXPECT_EQ(ReadBytes(dir / "graph" / file), ReadBytes(dir / "fast" / file)) << file;
    }
}

// A frame from the tone encoder as the sub-channel sync would deliver it.
struct Frame {
    Bytes bytes;
    korvo::input::MpegAudioHeader header;
};

std::vector<Frame> Frames(int kbps, Mp2Mode mode, int count) {
    std::vector<Frame> frames;
    for (Bytes& bytes : Tone(kbps, mode, count)) {
        Frame frame;
        EXPECT_EQ(korvo::input::ParseMpegAudioHeader(bytes, &frame.header),
                  korvo::input::MpegHeaderStatus::kOk);
        frame.bytes = std::move(bytes);
        frames.push_back(std::move(frame));
    }
    return frames;
}

TEST_F(EnsembleJobTest, Mp2SinksWriteTheFramesOrDecodeThemMutingCrcFailures) {
    const std::vector<Frame> frames = Frames(128, Mp2Mode::kStereo, 20);
    auto write = [&](Container container, int failing, const fs::path& path) {
        OutputFile file;
        EXPECT_TRUE(file.Open(path.string()));
        auto sink = MakeMpegAudioSink(container, file);
        EXPECT_TRUE(sink->Open(frames[0].header));
        for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
            const auto crc = i == failing ? korvo::input::MpegCrcStatus::kMismatch
                                          : korvo::input::MpegCrcStatus::kOk;
            EXPECT_TRUE(sink->Write(frames[i].bytes, frames[i].header, crc));
        }
        EXPECT_TRUE(sink->Finish()) << sink->Error();
        return sink->Totals();
    };
    const MpegSinkTotals raw = write(Container::kRaw, 3, dir / "x.mp2");
    Bytes expected;
    for (const Frame& f : frames) {
        expected.insert(expected.end(), f.bytes.begin(), f.bytes.end());
    }
    EXPECT_EQ(ReadBytes(dir / "x.mp2"), expected);  // a failed frame is kept as it came
    EXPECT_EQ(raw.frames, 20u);
    EXPECT_EQ(raw.crcFailures, 1u);

    const MpegSinkTotals clean = write(Container::kWav, -1, dir / "clean.wav");
    const MpegSinkTotals muted = write(Container::kWav, 7, dir / "muted.wav");
    const Bytes a = ReadBytes(dir / "clean.wav");
    const Bytes b = ReadBytes(dir / "muted.wav");
    constexpr std::size_t kFrameBytes = 1152 * 2 * 2;
    constexpr std::size_t kHeaderBytes = 80;  // a file's, with room kept for RF64's ds64 chunk
    ASSERT_EQ(a.size(), kHeaderBytes + 20 * kFrameBytes);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(clean.pcmFrames, 20u * 1152);
    EXPECT_EQ(clean.pcmSampleRate, 48000u);
    EXPECT_EQ(clean.pcmChannels, 2u);
    EXPECT_EQ(muted.concealed, 1u);
    // Only the failed frame's samples differ, and they are silence.
    const std::size_t from = kHeaderBytes + 7 * kFrameBytes;
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + from, b.begin()));
    EXPECT_TRUE(std::all_of(b.begin() + from, b.begin() + from + kFrameBytes,
                            [](std::uint8_t v) { return v == 0; }));
    EXPECT_FALSE(std::all_of(a.begin() + from, a.begin() + from + kFrameBytes,
                             [](std::uint8_t v) { return v == 0; }));
    EXPECT_TRUE(
        std::equal(a.begin() + from + kFrameBytes, a.end(), b.begin() + from + kFrameBytes));

    // A mono service gives a mono WAV; LOAS and M4A hold no MPEG audio.
    const std::vector<Frame> mono = Frames(64, Mp2Mode::kMono, 5);
    OutputFile file;
    ASSERT_TRUE(file.Open((dir / "mono.wav").string()));
    auto sink = MakeMpegAudioSink(Container::kWav, file);
    ASSERT_TRUE(sink->Open(mono[0].header));
    for (const Frame& f : mono) {
        ASSERT_TRUE(sink->Write(f.bytes, f.header, korvo::input::MpegCrcStatus::kOk));
    }
    ASSERT_TRUE(sink->Finish());
    EXPECT_EQ(sink->Totals().pcmChannels, 1u);
    EXPECT_EQ(ReadBytes(dir / "mono.wav").size(), kHeaderBytes + 5 * 1152 * 2u);
    OutputFile unused;
    EXPECT_EQ(MakeMpegAudioSink(Container::kLoas, unused), nullptr);
    EXPECT_EQ(MakeMpegAudioSink(Container::kM4a, unused), nullptr);
}

// A DAB service's WAV past what RIFF's sizes hold (a limit the test gives, as 4 GiB would be)
// becomes RF64 as a DAB+ service's does: the JUNK chunk turns into ds64, nothing else moves. A
// run killed before Finish leaves the streaming sizes; on a full disk the sizes describe the
// whole frames that reached it.
TEST_F(EnsembleJobTest, Mp2WavPastTheRiffLimitBecomesRf64) {
    const std::vector<Frame> frames = Frames(128, Mp2Mode::kStereo, 20);
    constexpr std::uint64_t kFrameBytes = 1152 * 2 * 2;
    constexpr std::uint64_t kData = 20 * kFrameBytes;
    constexpr std::uint64_t kRoom = 80 + kData / 2 + 3;  // not a whole number of frames
    struct Run {
        const char* name;
        std::uint64_t limit;
        bool finish;
        rlim_t fileSize;  // RLIM_INFINITY: room enough
        const char* id;
        std::uint64_t dataBytes;  // what the header says
    };
    const Run runs[] = {
        {"at the limit", kData, true, RLIM_INFINITY, "RIFF", kData},
        {"past the limit", kData - 4, true, RLIM_INFINITY, "RF64", kData},
        {"past the limit, not finished", kData - 4, false, RLIM_INFINITY, "RIFF", kData},
        {"past the limit on a full disk", kData / 4, true, kRoom, "RF64", (kRoom - 80) / 4 * 4},
    };
    Bytes riff;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const fs::path path = dir / "out.wav";
        {
            OutputFile file;
            ASSERT_TRUE(file.Open(path.string()));
            korvo_test::FileSizeLimit limit(run.fileSize);
            auto sink = MakeMpegAudioSink(Container::kWav, file, run.limit);
            const bool opened = sink->Open(frames[0].header);
            bool ok = opened;
            for (std::size_t i = 0; i < frames.size() && ok; ++i) {
                ok = sink->Write(frames[i].bytes, frames[i].header,
                                 korvo::input::MpegCrcStatus::kOk);
            }
            const bool finished = run.finish && sink->Finish();
            limit.Lift();
            ASSERT_TRUE(opened) << sink->Error();
            EXPECT_EQ(finished && ok, run.finish && run.fileSize == RLIM_INFINITY) << sink->Error();
            // Not finished: the file as a killed run leaves it, once its buffer is out.
            EXPECT_EQ(file.Close(), run.fileSize == RLIM_INFINITY);
        }
        const Bytes wav = ReadBytes(path);
        ASSERT_EQ(wav.size(), run.fileSize == RLIM_INFINITY ? 80 + run.dataBytes : run.fileSize);
        korvo_test::ExpectSeekableWavHeader(wav, run.id, run.dataBytes, run.finish);
        if (riff.empty()) {
            riff = wav;
        } else {
            korvo_test::ExpectSameFormatAndPcm(wav, riff);
        }
    }
    // A pipe's header has no room for ds64: the 44 canonical bytes.
    const fs::path fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes piped;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        piped.assign(std::istreambuf_iterator<char>(in), {});
    });
    {
        OutputFile file;
        const bool opened = file.Open(fifo.string());
        auto sink = MakeMpegAudioSink(Container::kWav, file, kData - 4);
        bool ok = opened && sink->Open(frames[0].header);
        for (std::size_t i = 0; i < frames.size() && ok; ++i) {
            ok = sink->Write(frames[i].bytes, frames[i].header, korvo::input::MpegCrcStatus::kOk);
        }
        EXPECT_TRUE(ok && sink->Finish()) << sink->Error();
    }
    reader.join();
    ASSERT_EQ(piped.size(), 44 + kData);
    EXPECT_EQ(std::string(piped.begin(), piped.begin() + 16), "RIFF\xFF\xFF\xFF\xFFWAVEfmt ");
}

}  // namespace

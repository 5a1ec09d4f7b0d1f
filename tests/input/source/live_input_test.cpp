// Opening inputs that arrive over time: a FIFO, TCP and UDP over loopback, and services that
// appear late in a file or a stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/super_frame_parser.h"
#include "input/eti/eti_reader.h"
#include "input/gen/stream_generator.h"
#include "input/source/super_frame_source.h"
#include "tests/support/loopback.h"

namespace korvo::input {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Drained {
    std::vector<Bytes> frames;
    int parsed = 0;
};

Drained Drain(SuperFrameSource* source, std::size_t limit = SIZE_MAX) {
    Drained out;
    SuperFrameParser parser;
    std::span<const std::uint8_t> frame;
    SuperFrameStats stats;
    while (out.frames.size() < limit && source->Next(&frame, &stats) == ReadResult::kFrame) {
        out.frames.emplace_back(frame.begin(), frame.end());
        std::int32_t length = 0;
        out.parsed +=
            parser.ParseSuperFrame(frame.data(), static_cast<std::int32_t>(frame.size()), &length);
    }
    return out;
}

// An ensemble that carries one service for `early` super frames (5 ETI frames each), then a
// second, "Late" (SId 0xF00D, sub-channel 2), beside it for `late` super frames.
Bytes LateServiceEnsemble(int early, int late) {
    StreamSettings settings;
    settings.s = 4;
    Bytes bytes = MakeEtiEnsemble(DefaultEnsemble({settings}), early, {}, 1);
    EnsembleSettings both = DefaultEnsemble({settings, settings});
    both.services[1].label = "Late";
    both.services[1].serviceId = 0xF00D;
    const Bytes second = MakeEtiEnsemble(both, late, {}, 2);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

// A FIFO fed by a thread, as a receiver program pipes its output in.
class FedFifo {
  public:
    explicit FedFifo(Bytes bytes, bool closeAtEnd = true) : bytes_(std::move(bytes)) {
        std::signal(SIGPIPE, SIG_IGN);  // a reader may stop before the end
        path_ = (std::filesystem::temp_directory_path() /
                 ("korvo_live_fifo_" + std::to_string(::getpid()) + "_" + std::to_string(++count_)))
                    .string();
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this, closeAtEnd] {
            std::FILE* out = std::fopen(path_.c_str(), "wb");
            if (out == nullptr) {
                return;
            }
            if (!bytes_.empty()) {
                std::fwrite(bytes_.data(), 1, bytes_.size(), out);
            }
            std::fflush(out);
            if (!closeAtEnd) {
                korvo_test::WaitFor([this] { return done_.load(); });
            }
            std::fclose(out);
        });
    }
    ~FedFifo() {
        done_ = true;
        // A reader that never opened the FIFO leaves the writer blocked in its open: open the
        // read end once so that it can finish.
        if (!opened_) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
            writer_.join();
            if (fd >= 0) {
                ::close(fd);
            }
        } else {
            writer_.join();
        }
        std::filesystem::remove(path_);
    }
    const std::string& Path() {
        opened_ = true;
        return path_;
    }

  private:
    static inline int count_ = 0;
    Bytes bytes_;
    std::string path_;
    std::thread writer_;
    std::atomic<bool> done_{false};
    bool opened_ = false;
};

SourceOptions ByLabel(const std::string& label, double waitSeconds = -1) {
    SourceOptions options;
    options.serviceLabel = label;
    options.waitSeconds = waitSeconds;
    return options;
}

TEST(LiveInputTest, AServiceThatAppearsLateIsFoundInAFileAndInAStream) {
    // 300 ETI frames before the service appears: more than the first 250 that a look at the
    // start of the ensemble reads.
    const Bytes bytes = LateServiceEnsemble(60, 10);
    {
        OpenResult opened = OpenSuperFrameSource(bytes, ByLabel("Late"));
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        EXPECT_EQ(opened.source->Info().subchannelId, 2);
        EXPECT_EQ(*opened.source->Info().serviceId, 0xF00Du);
        EXPECT_FALSE(opened.source->Info().live);
        const Drained out = Drain(opened.source.get());
        EXPECT_EQ(out.frames.size(), 10u);
        EXPECT_EQ(out.parsed, 10);
        EnsembleListing listing;
        std::string message;
        ASSERT_EQ(ListServices(bytes, &listing, &message), OpenError::kOk) << message;
        ASSERT_EQ(listing.services.size(), 2u);
        EXPECT_EQ(listing.services[1].label, "Late");
    }
    {
        FedFifo fifo(bytes);
        OpenResult opened = OpenSuperFrameSource(fifo.Path(), ByLabel("Late"));
        ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
        EXPECT_TRUE(opened.source->Info().live);
        const Drained out = Drain(opened.source.get());
        EXPECT_EQ(out.frames.size(), 10u);
        EXPECT_EQ(out.parsed, 10);
    }
    {
        FedFifo fifo(bytes);
        EnsembleListing listing;
        std::string message;
        ASSERT_EQ(ListServices(fifo.Path(), {}, &listing, &message), OpenError::kOk) << message;
        // A live stream is listed until its FIC is complete and has repeated: the service that
        // comes 7.2 s later is a change of the ensemble, not yet on air when it was listed.
        ASSERT_EQ(listing.services.size(), 1u);
    }
}

TEST(LiveInputTest, TheWaitEndsTheSearchWithOneLine) {
    const Bytes bytes = LateServiceEnsemble(60, 10);  // "Late" after 7.2 s of stream
    struct Case {
        SourceOptions options;
        OpenError error;
        std::string message;
    };
    SourceOptions subchannel;
    subchannel.subchannelId = 9;
    subchannel.waitSeconds = 2;
    const Case cases[] = {
        {ByLabel("Late", 5), OpenError::kUnknownService,
         ": no service \"Late\" in the ensemble within 5 s (try --list)"},
        {ByLabel("Nowhere"), OpenError::kUnknownService,
         ": no service \"Nowhere\" in the ensemble within 10 s (try --list)"},
        {subchannel, OpenError::kUnknownSubchannel,
         ": sub-channel 9 is not in the ensemble within 2 s (sub-channels: 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FedFifo fifo(bytes);
        const std::string path = fifo.Path();
        OpenResult opened = OpenSuperFrameSource(path, c.options);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.message, path + c.message);
    }
    // A file is searched to its end, whatever is asked.
    OpenResult opened = OpenSuperFrameSource(bytes, ByLabel("Nowhere"));
    EXPECT_EQ(opened.error, OpenError::kUnknownService);
    EXPECT_EQ(opened.message, "<memory>: no service \"Nowhere\" in the ensemble (try --list)");
}

TEST(LiveInputTest, AStreamThatStaysSilentEndsAtTheWallClockWait) {
    FedFifo fifo({}, false);  // open, but nothing comes
    const std::string path = fifo.Path();
    SourceOptions options;
    options.waitSeconds = 0.2;
    OpenResult opened = OpenSuperFrameSource(path, options);
    EXPECT_EQ(opened.error, OpenError::kNotInTime);
    EXPECT_EQ(opened.message, path + ": nothing arrived within 0.2 s");
}

TEST(LiveInputTest, AServiceLongAfterTheStartOfAStreamIsFoundWithBoundedLookAhead) {
    // 3 MB before the service appears, more than opening holds of a stream: the start it keeps
    // moves up, and streaming begins close to the service.
    const Bytes bytes = LateServiceEnsemble(100, 20);
    FedFifo fifo(bytes);
    OpenResult opened = OpenSuperFrameSource(fifo.Path(), ByLabel("Late", 30));
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    const Drained out = Drain(opened.source.get());
    EXPECT_EQ(out.frames.size(), 20u);
    EXPECT_EQ(out.parsed, 20);
    EXPECT_EQ(opened.source->Totals().inputBytes, static_cast<std::int64_t>(bytes.size()));
}

TEST(LiveInputTest, TcpInputReadsWhatTheServerSendsUntilItCloses) {
    StreamSettings settings;
    settings.s = 6;
    const Bytes bytes = MakeEtiEnsemble(DefaultEnsemble({settings, settings}), 12, {}, 3);
    OpenResult file = OpenSuperFrameSource(bytes, {});
    ASSERT_EQ(file.error, OpenError::kOk);
    const Drained expected = Drain(file.source.get());
    // Sent in uneven pieces, as a network delivers.
    korvo_test::TcpTestServer server(
        1, [&](int, int fd) { korvo_test::SendInPieces(fd, bytes, 4321); });
    OpenResult opened = OpenSuperFrameSource(server.Address(), {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    EXPECT_TRUE(opened.source->Info().live);
    EXPECT_EQ(opened.source->Info().name, server.Address());
    const Drained out = Drain(opened.source.get());
    EXPECT_EQ(out.frames, expected.frames);
    EXPECT_FALSE(opened.source->Rewind());
}

TEST(LiveInputTest, UdpInputReadsEtiFramesOneToADatagram) {
    StreamSettings settings;
    settings.s = 4;
    const Bytes bytes = MakeEtiEnsemble(DefaultEnsemble({settings}), 40, {}, 4);
    const int port = korvo_test::FreePort(SOCK_DGRAM);
    // The receiver binds inside opening; the sender keeps the ensemble coming until then.
    const korvo_test::UdpLoop sender(port, bytes, kEtiFrameBytes);
    OpenResult opened = OpenSuperFrameSource("udp://127.0.0.1:" + std::to_string(port), {});
    ASSERT_EQ(opened.error, OpenError::kOk) << opened.message;
    const Drained out = Drain(opened.source.get(), 10);
    EXPECT_EQ(out.frames.size(), 10u);
    EXPECT_EQ(out.parsed, 10);
    EXPECT_GE(opened.source->Totals().datagrams, 50);
}

TEST(LiveInputTest, NetworkOpenErrorsAreOneLine) {
    const std::string refused =
        "tcp://127.0.0.1:" + std::to_string(korvo_test::FreePort(SOCK_STREAM));
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {refused, "cannot connect to " + refused + ": Connection refused"},
        {"tcp://host", "tcp://host: not an input address; expected tcp://HOST:PORT"},
    };
    for (const Case& c : cases) {
        OpenResult opened = OpenSuperFrameSource(c.input, {});
        EXPECT_EQ(opened.error, OpenError::kUnreadableInput);
        EXPECT_EQ(opened.message.rfind(c.message, 0), 0u) << opened.message;
    }
}

}  // namespace
}  // namespace korvo::input

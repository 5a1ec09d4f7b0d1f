// korvo-monitor end to end: the program on real recordings, read as fast as they read, its state
// and slides over HTTP, and its refusals.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "host/pad/pad_outputs.h"
#include "tests/apps/korvo-split/run_program.h"

using namespace korvo::host;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvo_test;

namespace {

const std::string kMonitor = std::string(KORVO_BINARY_DIR) + "/apps/korvo-monitor/korvo-monitor";
const std::string kGen = std::string(KORVO_BINARY_DIR) + "/apps/korvo-gen/korvo-gen";
const fs::path kFixtures = KORVO_FIXTURES_DIR;

// One GET on loopback; the body, empty when the request failed. Sets *status.
std::string HttpGet(std::uint16_t port, const std::string& target, int* status = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval watchdog{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &watchdog, sizeof watchdog);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const std::size_t end = raw.find("\r\n\r\n");
    if (status != nullptr) {
        *status = raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
    }
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

class KorvoMonitor : public ::testing::Test {
  protected:
    void SetUp() override { scratch = FreshScratchDir("korvo_monitor"); }
    void TearDown() override {
        Stop();
        fs::remove_all(scratch);
        fs::remove(scratch.string() + ".out");
        fs::remove(scratch.string() + ".err");
    }

    // Starts the monitor on `input`; the port from its first line, which it prints once it
    // listens (the test waits for that line, not for a time).
    void Start(const std::vector<std::string>& args) {
        pid = StartProgram(kMonitor, args, scratch);
        ASSERT_GT(pid, 0);
        const std::string errPath = scratch.string() + ".err";
        std::string line;
        while (line.find('\n') == std::string::npos) {
            line = ReadText(errPath);
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                FAIL() << "korvo-monitor ended before listening: " << line;
            }
            std::this_thread::yield();
        }
        const std::string prefix = "listening on http://127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }
    // The state once the input has been read to its end.
    json StateAtTheEnd() {
        while (true) {
            const std::string body = HttpGet(port, "/api/ensemble");
            json state = json::parse(body, nullptr, false);
            if (!state.is_discarded() && state["input"]["ended"] == true) {
                return state;
            }
            std::this_thread::yield();
        }
    }
    int Stop() {
        if (pid <= 0) {
            return -1;
        }
        kill(pid, SIGTERM);
        const ProgramResult result = WaitProgram(pid, scratch);
        pid = -1;
        return result.exitCode;
    }

    fs::path scratch;
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// The independent multiplexer's ensemble: every service with its labels and counts, its levels,
// the health windows, and the metrics; SIGTERM ends the run with 143.
TEST_F(KorvoMonitor, FollowsEveryServiceOfTheMultiplexer) {
    const fs::path mux = kFixtures / "mux" / "mux.eti";
    if (!fs::exists(mux)) {
        GTEST_SKIP() << "the recording " << mux << " is not present in this checkout";
    }
    Start({"--http", "127.0.0.1:0", "--speed", "0", mux.string()});
    const json state = StateAtTheEnd();
    EXPECT_EQ(state["ensemble"]["label"], "Lab Mux");
    EXPECT_EQ(state["ensemble"]["eid"], "0x4321");
    ASSERT_EQ(state["services"].size(), 4u);
    const char* labels[] = {"Alpha 128", "Bravo 32", "Charlie 24", "Delta 72"};
    for (int i = 0; i < 4; ++i) {
        const json& service = state["services"][i];
        EXPECT_EQ(service["label"], labels[i]);
        EXPECT_EQ(service["protection"], "EEP 3-A");
        EXPECT_EQ(service["health"]["super_frames"]["total"], 100) << service;
        EXPECT_EQ(service["health"]["good_super_frames"]["total"], 100) << service;
        EXPECT_EQ(service["listen"], "/listen/" + service["sid"].get<std::string>());
        EXPECT_TRUE(service["audio"]["loudness_lufs"].is_number()) << service;
        EXPECT_LT(service["audio"]["peak_dbfs"].get<double>(), 0.01);
    }
    EXPECT_EQ(state["services"][0]["dls"]["text"], "Vedno prvi");
    // Sub-channel 3 needs RS correction in one super frame of ten, as its source does.
    EXPECT_GT(state["services"][2]["health"]["rs_corrected"]["total"].get<int>(), 0);

    const std::string metrics = HttpGet(port, "/metrics");
    EXPECT_NE(metrics.find("korvo_service_super_frames_total{sid=\"0x4A01\",label=\"Alpha 128\"} "
                           "100"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(Stop(), 143);
}

// Real PAD from an independent encoder chain: the labels with DL Plus, and every slide's bytes
// as the encoder sent them.
TEST_F(KorvoMonitor, ServesTheLabelAndTheSlidesOfThePadStream) {
    const fs::path pad = kFixtures / "pad" / "pad.dabp";
    if (!fs::exists(pad)) {
        GTEST_SKIP() << "the recording " << pad << " is not present in this checkout";
    }
    const fs::path eti = scratch / "pad.eti";
    fs::create_directories(scratch);
    const ProgramResult gen =
        RunProgram(kGen,
                   {"-f", "eti", "--services", "0", "--dabp-service",
                    pad.string() + ":72:Pad Radio", "-n", "500", "-o", eti.string()},
                   scratch / "gen");
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    Start({"--http", "127.0.0.1:0", "--speed", "0", eti.string()});
    const json state = StateAtTheEnd();
    ASSERT_EQ(state["services"].size(), 1u);
    const json& service = state["services"][0];
    ASSERT_FALSE(service["dls"].is_null());
    const std::string label = service["dls"]["text"];
    EXPECT_TRUE(label == "Korvo Quartet - Morning Light" ||
                label == "Café Zürich: news at ten past nine")
        << label;
    ASSERT_FALSE(service["slide"].is_null());
    int status = 0;
    const std::string bytes = HttpGet(port, service["slide"]["url"], &status);
    EXPECT_EQ(status, 200);
    const std::vector<std::uint8_t> slide(bytes.begin(), bytes.end());
    const std::string sha = Sha256Hex(slide);
    EXPECT_EQ(sha, service["slide"]["sha256"]);
    bool fromTheSource = false;
    for (const auto& file : fs::directory_iterator(kFixtures / "pad" / "slides")) {
        fromTheSource = fromTheSource || Sha256Hex(ReadBytes(file.path())) == sha;
    }
    EXPECT_TRUE(fromTheSource) << service["slide"];
}

TEST_F(KorvoMonitor, RefusesWhatItCannotServe) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {{"--http", "127.0.0.1:0", "/nonexistent/input.eti"}, 1, "korvo-monitor: "},
        {{"--http", "nowhere:80", "x.eti"}, 2, "--http takes [ADDR:]PORT"},
        {{"--http", "127.0.0.1:0"}, 2, "INPUT is required"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = RunProgram(kMonitor, c.args, scratch);
        EXPECT_EQ(result.exitCode, c.status) << result.err;
        EXPECT_NE(result.err.find(c.words), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace

#include "serve/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace korvo::serve {
namespace {

using nlohmann::json;

// A blocking loopback client with a watchdog on every read, so a hang fails the test.
class Client {
  public:
    explicit Client(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        timeval watchdog{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &watchdog, sizeof watchdog);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads until `done` says so, the peer closes, or the watchdog ends it.
    template <typename Done>
    std::string ReadUntil(Done done) {
        char buffer[65536];
        while (!done(received_)) {
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return received_;
    }
    std::string ReadAll() {
        return ReadUntil([](const std::string&) { return false; });
    }
    bool Closed() const { return closed_; }
    std::string& Received() { return received_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

struct Response {
    int status = 0;
    std::string headers;
    std::string body;
};

Response Parse(const std::string& raw) {
    Response response;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) {
        return response;
    }
    response.status = std::stoi(raw.substr(9, 3));
    response.headers = raw.substr(0, end);
    response.body = raw.substr(end + 4);
    return response;
}

Response Get(std::uint16_t port, const std::string& target, const std::string& method = "GET",
             const std::string& extra = "") {
    Client client(port);
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
                "\r\n");
    return Parse(client.ReadAll());
}

korvo::input::ServiceEntry Entry(std::uint32_t sid, const char* label) {
    korvo::input::ServiceEntry entry;
    entry.serviceId = sid;
    entry.label = label;
    entry.subchannelId = static_cast<int>(sid & 0xF);
    entry.kind = korvo::input::ServiceKind::kDabPlus;
    entry.dabPlus = true;
    return entry;
}

class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        korvo::input::EnsembleListing listing;
        listing.ensembleId = 0x4321;
        listing.ensembleLabel = "Lab Mux";
        listing.services = {Entry(0x4A01, "Alpha 128"), Entry(0x4A02, "Bravo 32")};
        state.SetEnsemble(listing, listing.services);
        HttpOptions options;
        options.port = 0;
        options.writeTimeoutSeconds = 1;
        std::string error;
        ASSERT_TRUE(server.Listen(options, &error)) << error;
        server.Start();
        port = server.Port();
    }
    void TearDown() override {
        state.Close();
        server.Stop();
    }

    MonitorState state;
    ListenHub hub{2};
    HttpServer server{state, hub};
    std::uint16_t port = 0;
};

TEST_F(HttpServerTest, ServesThePageTheStateAndTheSlideBytes) {
    const Response page = Get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("/app.js"), std::string::npos);
    EXPECT_EQ(Get(port, "/app.js").status, 200);
    EXPECT_EQ(Get(port, "/style.css").status, 200);

    const Response api = Get(port, "/api/ensemble");
    ASSERT_EQ(api.status, 200);
    const json state_ = json::parse(api.body);
    EXPECT_EQ(state_["ensemble"]["label"], "Lab Mux");
    ASSERT_EQ(state_["services"].size(), 2u);
    EXPECT_EQ(state_["services"][1]["sid"], "0x4A02");
    EXPECT_TRUE(state_["services"][1]["slide"].is_null());

    EXPECT_EQ(Get(port, "/api/services/0x4A01/slide").status, 404);  // none yet
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 0xFF, 0x0D, 0x0A};
    state.OnSlide(0, png, "image/png", "logo.png");
    const Response slide = Get(port, "/api/services/0x4A01/slide?n=1");
    ASSERT_EQ(slide.status, 200);
    EXPECT_EQ(slide.body, std::string(png.begin(), png.end()));
    EXPECT_NE(slide.headers.find("Content-Type: image/png"), std::string::npos) << slide.headers;
    const Response head = Get(port, "/api/services/0x4A01/slide", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_NE(head.headers.find("Content-Length: 8"), std::string::npos) << head.headers;

    const Response metrics = Get(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.headers.find("version=0.0.4"), std::string::npos);
}

// Bad requests get clear errors and change nothing: the state reads the same afterwards.
TEST_F(HttpServerTest, BadRequestsGetClearErrors) {
    const std::string before = Get(port, "/api/ensemble").body;
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"unknown service", "GET /listen/0x9999 HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"unknown slide", "GET /api/services/0xFFFF/slide HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"dot dot", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"dot dot inside", "GET /api/..%2f../x/.. HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"not a path", "GET http://example/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"post", "POST /api/ensemble HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"huge header",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"garbage", "HELLO\r\n\r\n", 400},
        {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
    };
    for (const Case& c : cases) {
        Client client(port);
        client.Send(c.request);
        const Response response = Parse(client.ReadUntil(
            [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
        EXPECT_EQ(response.status, c.status) << c.what << ": " << response.headers;
    }
    EXPECT_EQ(Get(port, "/api/ensemble").body, before);
}

TEST_F(HttpServerTest, EventsArriveAsTheyHappen) {
    Client client(port);
    client.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    client.ReadUntil(
        [](const std::string& r) { return r.find(": connected") != std::string::npos; });
    EXPECT_NE(client.Received().find("text/event-stream"), std::string::npos);
    state.OnLabel(1, "Hello there", {{"ITEM.ARTIST", "Someone"}});
    const std::string events = client.ReadUntil(
        [](const std::string& r) { return r.find("Hello there") != std::string::npos; });
    const std::size_t data = events.find("data: ");
    ASSERT_NE(data, std::string::npos);
    const json event = json::parse(events.substr(data + 6, events.find("\n\n", data) - data - 6));
    EXPECT_EQ(event["type"], "label");
    EXPECT_EQ(event["sid"], "0x4A02");
    EXPECT_EQ(event["dl_plus"][0]["text"], "Someone");
}

// A listener that stops reading is dropped once its writes stall; one that reads gets every byte
// in order; the feed's appends never wait for either.
TEST_F(HttpServerTest, ASlowListenerIsDroppedWhileAnotherKeepsItsAudio) {
    Client fast(port);
    Client slow(port, 4096);
    const std::string request = "GET /stream/0x4A01.loas HTTP/1.1\r\nHost: x\r\n\r\n";
    fast.Send(request);
    slow.Send(request);
    const auto headerDone = [](const std::string& r) {
        return r.find("\r\n\r\n") != std::string::npos;
    };
    fast.ReadUntil(headerDone);
    slow.ReadUntil(headerDone);
    const std::size_t fastHeader = fast.Received().find("\r\n\r\n") + 4;
    // Both are listening before the audio starts.
    while (json::parse(state.EnsembleJson())["services"][0]["listeners"] != 2) {
        std::this_thread::yield();
    }
    std::string sent;
    std::vector<std::uint8_t> chunk(128 * 1024);
    for (int round = 0; round < 24; ++round) {  // 3 MiB, more than the ring and the buffers hold
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<std::uint8_t>(round * 31 + i);
        }
        hub.AppendLoas(0, chunk);
        sent.append(chunk.begin(), chunk.end());
        fast.ReadUntil([&](const std::string& r) { return r.size() - fastHeader >= sent.size(); });
        ASSERT_FALSE(fast.Closed()) << "round " << round;
    }
    EXPECT_TRUE(fast.Received().substr(fastHeader) == sent);
    slow.ReadAll();
    EXPECT_TRUE(slow.Closed());
    EXPECT_LT(slow.Received().size(), sent.size());
    while (json::parse(state.EnsembleJson())["services"][0]["listeners"] != 1) {
        std::this_thread::yield();
    }
}

// Many idle connections cost the others nothing: the API still answers among them.
TEST_F(HttpServerTest, IdleConnectionsDoNotStopTheApi) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->Connected());
    }
    EXPECT_EQ(Get(port, "/api/ensemble").status, 200);
    EXPECT_EQ(Get(port, "/metrics").status, 200);
}

TEST(HttpAddressTest, ParsesTheFormsOfAnAddress) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:80", false, "", 0},
        {"70000", false, "", 0},
        {"1.2.3.4:", false, "", 0},
        {"[::1]9000", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        std::uint16_t port = 1;
        EXPECT_EQ(ParseHttpAddress(c.text, &address, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
}  // namespace korvo::serve

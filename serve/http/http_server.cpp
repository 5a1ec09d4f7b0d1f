#include "serve/http/http_server.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve/assets/page_assets.h"

namespace korvo::serve {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr auto kStreamTick = std::chrono::milliseconds(20);
// What the kernel may hold for one listener: a few seconds of audio, not megabytes.
constexpr int kListenerSendBuffer = 128 * 1024;
constexpr auto kEventTick = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kLoasPerWrite = 64 * 1024;

struct Shared {
    MonitorState& state;
    const ListenHub& hub;
    HttpOptions options;
    std::atomic<std::size_t> connections{0};
};

// What follows the header of a response that does not end: events or audio.
enum class Continuation { kNone, kEvents, kLoas, kOpus };

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Shared& shared)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), shared_(shared) {
        shared_.connections.fetch_add(1);
    }
    ~Session() {
        if (listenerOf_ >= 0) {
            shared_.state.OnListeners(listenerOf_, -1);
        }
        shared_.connections.fetch_sub(1);
    }

    void Start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
    }

    void Refuse() {
        auto self = shared_from_this();
        response_ = Text(http::status::service_unavailable, "too many connections\n", 11, false);
        http::async_write(stream_, response_,
                          [self](beast::error_code, std::size_t) { self->Close(); });
    }

  private:
    void Read() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(0);
        stream_.expires_after(std::chrono::seconds(shared_.options.idleSeconds));
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset) {
            return Close();
        }
        if (ec == http::error::header_limit) {
            return Reply(Text(http::status::request_header_fields_too_large,
                              "the request's headers are too large\n", 11, false));
        }
        if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
            return Reply(
                Text(http::status::payload_too_large, "no request body is taken\n", 11, false));
        }
        if (ec) {
            return Reply(
                Text(http::status::bad_request, "a request that does not parse\n", 11, false));
        }
        Route(parser_->get());
    }

    static http::response<http::string_body> Text(http::status status, std::string body,
                                                  unsigned version, bool keepAlive,
                                                  const char* type = "text/plain; charset=utf-8") {
        http::response<http::string_body> response{status, version};
        response.set(http::field::server, "korvo-monitor");
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-cache");
        response.keep_alive(keepAlive);
        response.body() = std::move(body);
        response.prepare_payload();
        return response;
    }

    void Route(const http::request<http::empty_body>& request) {
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        const bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head) {
            auto response =
                Text(http::status::method_not_allowed, "only GET and HEAD\n", version, keepAlive);
            response.set(http::field::allow, "GET, HEAD");
            return Reply(std::move(response), head);
        }
        std::string target(request.target());
        const std::size_t query = target.find('?');
        const std::string path = target.substr(0, query);
        if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
            path.find('\\') != std::string::npos || path.find("//") != std::string::npos) {
            return Reply(Text(http::status::bad_request, "not a plain path\n", version, false),
                         head);
        }
        if (path == "/" || path == "/index.html") {
            return Reply(Text(http::status::ok, std::string(kIndexHtml), version, keepAlive,
                              "text/html; charset=utf-8"),
                         head);
        }
        if (path == "/app.js") {
            return Reply(Text(http::status::ok, std::string(kAppJs), version, keepAlive,
                              "text/javascript; charset=utf-8"),
                         head);
        }
        if (path == "/style.css") {
            return Reply(Text(http::status::ok, std::string(kStyleCss), version, keepAlive,
                              "text/css; charset=utf-8"),
                         head);
        }
        if (path == "/api/ensemble") {
            return Reply(Text(http::status::ok, shared_.state.EnsembleJson(), version, keepAlive,
                              "application/json"),
                         head);
        }
        if (path == "/metrics") {
            return Reply(Text(http::status::ok, shared_.state.MetricsText(), version, keepAlive,
                              "text/plain; version=0.0.4; charset=utf-8"),
                         head);
        }
        const std::string slidePrefix = "/api/services/";
        if (path.starts_with(slidePrefix) && path.ends_with("/slide")) {
            const std::string sid =
                path.substr(slidePrefix.size(), path.size() - slidePrefix.size() - 6);
            if (shared_.state.ServiceIndex(sid) < 0) {
                return Reply(NotFound("no service " + sid, version, keepAlive), head);
            }
            SlideView slide;
            if (!shared_.state.Slide(sid, &slide)) {
                return Reply(NotFound("no slide yet for " + sid, version, keepAlive), head);
            }
            auto response =
                Text(http::status::ok, std::string(slide.bytes.begin(), slide.bytes.end()), version,
                     keepAlive, slide.mimeType.c_str());
            response.set(http::field::etag, "\"" + slide.sha256 + "\"");
            return Reply(std::move(response), head);
        }
        if (path == "/api/events") {
            return BeginStream(Continuation::kEvents, "text/event-stream", -1, version, head);
        }
        if (path.starts_with("/listen/")) {
            const int service = shared_.state.ServiceIndex(path.substr(8));
            if (service < 0) {
                return Reply(NotFound("no service " + path.substr(8), version, keepAlive), head);
            }
            return BeginStream(Continuation::kOpus, "audio/ogg", service, version, head);
        }
        if (path.starts_with("/stream/") && path.ends_with(".loas")) {
            const std::string sid = path.substr(8, path.size() - 8 - 5);
            const int service = shared_.state.ServiceIndex(sid);
            if (service < 0) {
                return Reply(NotFound("no service " + sid, version, keepAlive), head);
            }
            return BeginStream(Continuation::kLoas, "audio/aac", service, version, head);
        }
        return Reply(NotFound("no such path: " + path, version, keepAlive), head);
    }

    static http::response<http::string_body> NotFound(const std::string& what, unsigned version,
                                                      bool keepAlive) {
        return Text(http::status::not_found, what + "\n", version, keepAlive);
    }

    void Reply(http::response<http::string_body> response, bool head = false) {
        response_ = std::move(response);
        if (head) {
            // The length stays that of the body a GET would get.
            const std::string length(response_[http::field::content_length]);
            response_.body().clear();
            response_.set(http::field::content_length, length);
        }
        stream_.expires_after(std::chrono::seconds(shared_.options.writeTimeoutSeconds));
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) {
                                  return self->Close();
                              }
                              self->Read();
                          });
    }

    // A response without an end: its header, then bytes as they come, until the client goes.
    void BeginStream(Continuation what, const char* type, int service, unsigned version,
                     bool head) {
        continuation_ = what;
        service_ = service;
        std::string header = "HTTP/1." + std::to_string(version % 10) +
                             " 200 OK\r\nServer: korvo-monitor\r\nContent-Type: " + type +
                             "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
        if (head) {
            pending_ = std::move(header);
            return WritePending(true);
        }
        if (what == Continuation::kEvents) {
            // The client sees the latest state from the API; events from now on.
            lastEvent_ = CurrentEvent();
            header += ": connected\n\n";
        } else if (what == Continuation::kLoas) {
            position_ = shared_.hub.Loas(service).End();
        } else {
            opus_ = std::make_unique<OpusListener>(shared_.hub, service);
        }
        if (what != Continuation::kEvents) {
            beast::error_code ignored;
            stream_.socket().set_option(net::socket_base::send_buffer_size(kListenerSendBuffer),
                                        ignored);
            listenerOf_ = service;
            shared_.state.OnListeners(service, +1);
        }
        lastWrite_ = std::chrono::steady_clock::now();
        pending_ = std::move(header);
        WritePending(false);
    }

    std::uint64_t CurrentEvent() const {
        // The number of the newest change, without waiting.
        std::vector<std::string> all;
        return shared_.state.Events(0, &all, 0, SIZE_MAX);
    }

    void WritePending(bool thenClose) {
        stream_.expires_after(std::chrono::seconds(shared_.options.writeTimeoutSeconds));
        net::async_write(stream_, net::buffer(pending_),
                         [self = shared_from_this(), thenClose](beast::error_code ec, std::size_t) {
                             if (ec || thenClose) {
                                 return self->Close();
                             }
                             self->pending_.clear();
                             self->Tick();
                         });
    }

    // One step of a stream: what is new goes out; with nothing new, wait a tick.
    void Tick() {
        if (!stream_.socket().is_open()) {
            return;
        }
        bool end = false;
        if (continuation_ == Continuation::kEvents) {
            std::vector<std::string> events;
            lastEvent_ = shared_.state.Events(lastEvent_, &events, 0);
            for (const std::string& event : events) {
                pending_ += "data: " + event + "\n\n";
            }
            if (pending_.empty() && std::chrono::steady_clock::now() - lastWrite_ > kKeepAlive) {
                pending_ = ": keep-alive\n\n";
            }
        } else if (continuation_ == Continuation::kLoas) {
            std::vector<std::uint8_t> bytes;
            if (shared_.hub.Loas(service_).Read(&position_, &bytes, kLoasPerWrite) ==
                BroadcastRing<std::uint8_t>::ReadResult::kOverrun) {
                end = true;  // too slow: it loses its place, not the input its pace
            }
            pending_.assign(bytes.begin(), bytes.end());
        } else if (continuation_ == Continuation::kOpus) {
            std::vector<std::uint8_t> bytes;
            end = opus_->Pull(&bytes) == OpusListener::Step::kEnd;
            pending_.assign(bytes.begin(), bytes.end());
        }
        if (end) {
            return Close();
        }
        if (!pending_.empty()) {
            lastWrite_ = std::chrono::steady_clock::now();
            return WritePending(false);
        }
        timer_.expires_after(continuation_ == Continuation::kEvents ? kEventTick : kStreamTick);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->Tick();
            }
        });
    }

    void Close() {
        beast::error_code ignored;
        timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_{kHeaderLimit};
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
    Shared& shared_;
    Continuation continuation_ = Continuation::kNone;
    int service_ = -1;
    int listenerOf_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t lastEvent_ = 0;
    std::unique_ptr<OpusListener> opus_;
    std::string pending_;
    std::chrono::steady_clock::time_point lastWrite_;
};

}  // namespace

struct HttpServer::Impl {
    Impl(MonitorState& state, const ListenHub& hub) : shared{state, hub, {}, {}} {}

    void Accept() {
        acceptor.async_accept(
            net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted || !acceptor.is_open()) {
                    return;
                }
                if (!ec) {
                    auto session = std::make_shared<Session>(std::move(socket), shared);
                    if (shared.connections.load() > shared.options.maxConnections) {
                        session->Refuse();
                    } else {
                        session->Start();
                    }
                }
                Accept();
            });
    }

    Shared shared;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<std::thread> threads;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

HttpServer::HttpServer(MonitorState& state, const ListenHub& hub)
    : impl_(std::make_unique<Impl>(state, hub)) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Listen(const HttpOptions& options, std::string* error) {
    impl_->shared.options = options;
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(options.address, ec);
    if (ec) {
        *error = "not an address to listen on: " + options.address;
        return false;
    }
    const tcp::endpoint endpoint(address, options.port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
        impl_->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
                 ec.message();
        return false;
    }
    return true;
}

std::uint16_t HttpServer::Port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::Start() {
    impl_->work.emplace(net::make_work_guard(impl_->ioc));
    impl_->Accept();
    const int threads = std::max(1, impl_->shared.options.threads);
    for (int i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] { impl_->ioc.run(); });
    }
}

void HttpServer::Stop() {
    if (impl_ == nullptr) {
        return;
    }
    net::post(impl_->ioc, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
    });
    impl_->work.reset();
    impl_->ioc.stop();
    for (std::thread& thread : impl_->threads) {
        thread.join();
    }
    impl_->threads.clear();
}

bool ParseHttpAddress(const std::string& text, std::string* address, std::uint16_t* port) {
    std::string host = "127.0.0.1";
    std::string portText = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(portText);
    if (value > 65535 || host.empty()) {
        return false;
    }
    beast::error_code ec;
    net::ip::make_address(host, ec);
    if (ec) {
        return false;
    }
    *address = host;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace korvo::serve

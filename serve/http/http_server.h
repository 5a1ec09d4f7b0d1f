#pragma once
// The monitor's HTTP side (Boost.Beast over Asio): the page and its assets, the JSON API, the
// change events (server-sent events), the Prometheus metrics, and the listening streams.
//
//   GET /                              the page (HTML, CSS, JavaScript served from here)
//   GET /api/ensemble                  the whole state as JSON
//   GET /api/services/{sid}/slide      the current slide's bytes, with its MIME type
//   GET /api/events                    text/event-stream of changes (label, slide, state, ...)
//   GET /metrics                       Prometheus text exposition 0.0.4
//   GET /listen/{sid}                  Ogg Opus for a browser
//   GET /stream/{sid}.loas             the access units as LOAS
//
// Anything else is a clear HTTP error: 404 for an unknown path, 405 for another method, 400 for a
// target that is not a plain absolute path (".." included), 431 for headers over 8 KiB, 503 past
// the connection limit; an idle connection is closed after `idleSeconds`. Clients only read the
// state: nothing they do reaches the feed, and a slow listener or event reader is dropped once it
// falls behind what is kept for it.

#include <cstdint>
#include <memory>
#include <string>

#include "serve/listen/listen_hub.h"
#include "serve/state/monitor_state.h"

namespace korvo::serve {

struct HttpOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;  // 0: any free port
    int threads = 2;
    std::size_t maxConnections = 16384;
    int idleSeconds = 30;
    // A write that the client has not taken within this time ends its connection: a stalled
    // listener or event reader is dropped.
    int writeTimeoutSeconds = 10;
};

class HttpServer {
  public:
    HttpServer(MonitorState& state, const ListenHub& hub);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; false with one line in *error (address in use, not an address, ...).
    bool Listen(const HttpOptions& options, std::string* error);
    std::uint16_t Port() const;
    // Serves on `threads` threads of its own until Stop.
    void Start();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Splits "ADDR:PORT", "[v6]:PORT" or "PORT" (loopback); false when it is none of them.
bool ParseHttpAddress(const std::string& text, std::string* address, std::uint16_t* port);

}  // namespace korvo::serve

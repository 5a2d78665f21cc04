// admin/listener.hpp: the operator's listener, a small HTTP server of its own
// (httpserver, one thread) beside the site, answering:
//
//   GET /healthz   200 "ok": the process is up and answers.
//   GET /readyz    200 "ready" when probes.not_ready() gives "", else 503
//                  with that text as the body ("shutting down", ...).
//   GET /metrics   200, Prometheus text 0.0.4 (admin/exposition.hpp) as
//                  probes.metrics writes it, then the process metrics
//                  (admin/process_stats.hpp).
//
// HEAD is answered like GET without a body; other methods get 405 with
// "Allow: GET, HEAD"; other paths 404 "404 page not found". The query is
// ignored. Every answer is text/plain (the metrics' with the format's
// version) and carries "Cache-Control: no-store".
//
//   admin::Listener ops("127.0.0.1:9180", probes);
//   if (std::string err = ops.Start(); !err.empty()) qvlog::Fatal(err);
//   ...
//   ops.Shutdown(std::chrono::steady_clock::now() + 1s);
//
// Start binds and serves on a thread of its own and returns once listening
// (""), or the server's error when it cannot ("listen tcp ADDRESS: bind:
// address already in use", "listen tcp ADDRESS: missing port in address").
// The probes run on the listener's thread, one request at a time; they must
// be safe to call from there while the rest of the process runs.
//
// Errors: Start and Shutdown return their error as text, "" on success.
#pragma once

#include "admin/exposition.hpp"
#include "http/server.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace admin {

struct Probes {
    std::function<std::string()> not_ready;     // "" when ready
    std::function<void(Exposition&)> metrics;   // the application's series
};

// The listener's request handler alone (tests without a socket).
httpserver::Handler MakeHandler(std::shared_ptr<const Probes> probes);

class Listener {
public:
    Listener(std::string address, Probes probes);
    // Shuts down (1 s) if still serving, and waits for its thread.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::string Start();
    unsigned short port() const;  // bound port once listening, else 0
    // Stops serving: "" or "context deadline exceeded" (httpserver).
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace admin

// The operator's side of the running site:
//
// - SiteSwitch: the site that port 8080 serves (a web engine with its routes,
//   its template set and the count of its catalogue), replaced whole and at
//   once. Its Handler() gives each request the site current when it arrives;
//   the request keeps that site until it ends, so a replaced site lives on
//   until its last request has finished.
//
//       auto sw = std::make_shared<SiteSwitch>(first);
//       httpserver::Server srv(opts, sw->Handler());
//       sw->Replace(next);                 // from any thread
//
// - Operations: readiness, the metrics of /metrics, and the thread that
//   reloads the site and heals an empty catalogue.
//     NotReady(): "" when port 8080 listens with a non-empty catalogue and no
//       shutdown is under way, else the reason (the /readyz body).
//     WriteMetrics(out): the quorvane_* series (requests by route and status,
//       their durations and body bytes, open connections, API exchanges,
//       the catalogue's size, reloads, build information).
//     Start(reloadFd, reload, refetch, healing): a thread of its own that
//       runs `reload` each time a byte arrives on reloadFd (reloads asked for
//       while one runs are done once after it), and while `healing`, runs
//       `refetch` after pauses of 1 s doubling up to 5 min until it succeeds.
//       A successful reload that leaves a non-empty catalogue ends the
//       healing too. Each outcome is one line on the system log; systemd is
//       told RELOADING=1 and READY=1 around each reload.
#pragma once

#include "admin/exposition.hpp"
#include "http/server.hpp"
#include "tmpl/html/set.hpp"
#include "web/engine.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvane::app {

struct Site {
    std::shared_ptr<const web::Engine> engine;
    std::shared_ptr<const tmpl::html::Set> templates;
    std::size_t pokemon = 0;  // entries of the home page's catalogue
};

class SiteSwitch : public std::enable_shared_from_this<SiteSwitch> {
public:
    explicit SiteSwitch(std::shared_ptr<const Site> first);
    void Replace(std::shared_ptr<const Site> next);
    std::shared_ptr<const Site> Current() const;
    httpserver::Handler Handler();

    // Changes with every Replace; unique across switches.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const Site> site_;
    std::atomic<std::uint64_t> generation_;
};

class Operations {
public:
    explicit Operations(std::shared_ptr<SiteSwitch> site);
    ~Operations();

    // Lifecycle marks for readiness.
    void SetAssembled();     // the start-up fetch has ended
    void SetListening();     // port 8080 listens
    void SetShuttingDown();  // the graceful shutdown began
    std::string NotReady() const;

    // Where the open connections of port 8080 come from (unset: not written).
    void SetConnectionCount(std::function<std::size_t()> count);
    void WriteMetrics(admin::Exposition& out) const;

    // A reload or a re-fetch: "" on success, else why it failed.
    using Attempt = std::function<std::string()>;
    void Start(int reloadFd, Attempt reload, Attempt refetch, bool healing);
    // Ends the thread at its next wait (an attempt under way runs on).
    void Stop();

    // Pauses of the healing: 1 s, doubled after each failure, at most 5 min.
    static std::chrono::milliseconds NextPause(std::chrono::milliseconds pause);

private:
    void run(int reloadFd, Attempt reload, Attempt refetch, bool healing);

    std::shared_ptr<SiteSwitch> site_;
    std::atomic<bool> assembled_{false}, listening_{false}, shutting_down_{false};
    std::function<std::size_t()> connections_;
    std::atomic<std::uint64_t> reloads_ok_{0}, reloads_failed_{0};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace quorvane::app

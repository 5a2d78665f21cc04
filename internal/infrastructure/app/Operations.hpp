// The operator's side of the running site:
//
// - SiteSwitch: the site that port 8080 serves (a web engine with its routes,
//   its template set and the count of its catalogue), replaced whole and at
//   once. Its AsHandler() gives each request the site current when it arrives;
//   the request keeps that site until it ends, so a replaced site lives on
//   until its last request has finished.
//
//       auto sw = std::make_shared<SiteSwitch>(first);
//       httpserver::Server srv(opts, sw->AsHandler());
//       sw->Replace(next);                 // from any thread
//
// - Operations: readiness, the metrics of /metrics, and the thread that
//   reloads the site and heals an empty catalogue.
//     NotReady(): "" when port 8080 listens with a non-empty catalogue and no
//       shutdown is under way, else the reason (the /readyz body).
//     WriteMetrics(out): the quorvane_* series (requests by route and status,
//       their durations and body bytes, open connections, API exchanges,
//       the catalogue's size, reloads, build information).
//     Start(reload, refetch, healing): takes the two attempts; RequestReload
//       runs `reload` (requests that arrive while one runs are served by one
//       more run after it), and while `healing`, `refetch` runs after pauses
//       of 1 s doubling up to 5 min until it succeeds. A successful reload
//       that leaves a non-empty catalogue ends the healing too. The attempts
//       run on a thread that exists only while there is work (a reload, or
//       healing), one attempt at a time. Each failure is one line on the
//       system log; systemd is told RELOADING=1 and READY=1 around each
//       reload.
//
// Errors: an attempt's failure is its line on the system log; NotReady's
// reason is an answer, not an error; nothing throws to the caller.
#pragma once

#include "admin/exposition.hpp"
#include "http/server.hpp"
#include "tmpl/html/set.hpp"
#include "web/engine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    httpserver::Handler AsHandler();

    // Changes with every Replace; unique across switches.
    std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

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
    void Start(Attempt reload, Attempt refetch, bool healing);
    void RequestReload();
    // No attempt starts after this; one under way runs on (the destructor
    // waits for it).
    void Stop();

    // Pauses of the healing: 1 s, doubled after each failure, at most 5 min.
    static std::chrono::milliseconds NextPause(std::chrono::milliseconds pause);

private:
    void ensureWorker();  // under mu_
    void work();

    std::shared_ptr<SiteSwitch> site_;
    std::atomic<bool> assembled_{false}, listening_{false}, shutting_down_{false};
    std::function<std::size_t()> connections_;
    std::atomic<std::uint64_t> reloads_ok_{0}, reloads_failed_{0};

    std::mutex mu_;
    std::condition_variable cv_;
    Attempt reload_, refetch_;
    bool started_ = false, stopped_ = false, reload_pending_ = false, healing_ = false, working_ = false;
    std::chrono::milliseconds pause_{0};
    std::chrono::steady_clock::time_point due_{};
    std::thread worker_;
};

}  // namespace quorvane::app

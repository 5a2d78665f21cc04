/*
 * Serves requests from a site that can be swapped whole while they run, and keeps the operator's
 * side: readiness, metrics and a background worker. A request goes from the switch's handler
 * through a per-thread cached view to the engine of the site it pins. Reload and re-fetch attempts
 * run on the worker, outside the mutex that guards its flags, and report failure as text.
 * Readiness and metrics read atomics, snapshots and the switch's current site, so they do not wait
 * for an attempt.
 */
#include "internal/infrastructure/app/Operations.hpp"

#include "admin/notify.hpp"
#include "httpclient/client.hpp"
#include "log/log.hpp"
#include "web/request_stats.hpp"

#include <algorithm>
#include <map>

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

// One sequence for every switch, so that a generation never repeats.
std::atomic<std::uint64_t> g_generations{0};

// Numbers start at 1, which leaves 0 for a ThreadView that has looked at nothing yet. Relaxed
// order is enough for uniqueness; Replace publishes the number with its own release store.
std::uint64_t nextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

// What the requests of one thread hold while they run: the site current when
// the thread last looked. Its count is touched only by that thread's
// requests, so taking it costs no cache line that other threads write.
struct Held {
    std::shared_ptr<const Site> site;
};

// Between requests the view itself holds the site, so an idle thread keeps a replaced one alive
// until its next request.
struct ThreadView {
    std::uint64_t generation = 0;
    std::shared_ptr<Held> held;
};

// Called by the handler before the request's coroutine is made, never from
// a coroutine's body: the thread-local is read on the thread that calls, and
// the request keeps an owned pointer.
std::shared_ptr<Held> heldFor(const SiteSwitch& sw) {
    // One view serves every switch used on this thread; since numbers are unique across switches,
    // a view filled from another switch cannot match.
    thread_local ThreadView view;
    // The number is read before the site. If a Replace falls between, the newer site is cached
    // under the older number and the next request merely looks again; the other order could file
    // an old site under the new number and keep serving it.
    const std::uint64_t g = sw.Generation();
    if (view.generation != g || !view.held) {
        view.held = std::make_shared<Held>(Held{sw.Current()});
        view.generation = g;
    }
    return view.held;
}

// `held` is taken by value so that the coroutine frame owns it and the engine outlives every
// suspension; `ex` is only referenced and must outlive the coroutine.
asio::awaitable<void> serveOn(std::shared_ptr<Held> held, httpserver::Exchange& ex) {
    auto serve = held->site->engine->Serve(ex);
    co_await std::move(serve);
}

void writeCounter(admin::Exposition& out, std::string_view name, std::string_view help, std::uint64_t v) {
    out.Family(name, help, "counter");
    out.Sample(name, {}, v);
}

}  // namespace

SiteSwitch::SiteSwitch(std::shared_ptr<const Site> first)
    : site_(std::move(first)), generation_(nextGeneration()) {}

void SiteSwitch::Replace(std::shared_ptr<const Site> next) {
    std::shared_ptr<const Site> old;
    {
        // Site and number change under one lock, so a thread that sees the new number gets the new
        // site, or a later one, from Current().
        std::lock_guard lk(mu_);
        old = std::move(site_);
        site_ = std::move(next);
        generation_.store(nextGeneration(), std::memory_order_release);
    }
    // `old` is let go here, outside the lock; requests still on it keep it.
}

std::shared_ptr<const Site> SiteSwitch::Current() const {
    std::lock_guard lk(mu_);
    return site_;
}

// The handler owns the switch. shared_from_this needs the switch to be held by a shared_ptr
// already, else it throws std::bad_weak_ptr.
httpserver::Handler SiteSwitch::AsHandler() {
    std::shared_ptr<SiteSwitch> self = shared_from_this();
    return [self](httpserver::Exchange& ex) { return serveOn(heldFor(*self), ex); };
}

Operations::Operations(std::shared_ptr<SiteSwitch> site) : site_(std::move(site)) {}

// Blocks until an attempt under way returns, because the worker uses this object's members. Once
// stopped_ is set, ensureWorker starts no further thread, so the join is final.
Operations::~Operations() {
    Stop();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !working_; });
    lk.unlock();
    if (worker_.joinable()) worker_.join();
}

void Operations::SetAssembled() { assembled_.store(true); }
void Operations::SetListening() { listening_.store(true); }
void Operations::SetShuttingDown() { shutting_down_.store(true); }

// The first reason that applies is given; shutdown is tested first, so it hides the others.
std::string Operations::NotReady() const {
    if (shutting_down_.load()) return "shutting down";
    if (!assembled_.load()) return "starting: fetching the catalogue";
    if (!listening_.load()) return "starting: port 8080 is not listening yet";
    std::shared_ptr<const Site> s = site_->Current();
    if (!s || s->pokemon == 0) return "the catalogue is empty; it is being fetched again";
    return {};
}

// Not guarded by a lock: set it before another thread can call WriteMetrics.
void Operations::SetConnectionCount(std::function<std::size_t()> count) { connections_ = std::move(count); }

void Operations::WriteMetrics(admin::Exposition& out) const {
    const std::vector<web::RouteCodeStats> stats = web::RequestStatsSnapshot();

    out.Family("quorvane_http_requests_total", "Requests answered on the site's port, by route and status.",
               "counter");
    for (const web::RouteCodeStats& s : stats) {
        const std::string code = std::to_string(s.code);
        out.Sample("quorvane_http_requests_total", {{"route", s.route}, {"code", code}}, s.count);
    }

    // Durations and body bytes by route: the statuses of a route summed.
    std::map<std::string, web::RouteCodeStats> by_route;
    // For example, a route with 3 answers of 200 and 1 of 404 becomes one entry with count 4, its
    // buckets added position by position.
    for (const web::RouteCodeStats& s : stats) {
        web::RouteCodeStats& r = by_route[s.route];
        r.count += s.count;
        r.body_bytes += s.body_bytes;
        r.duration_ns += s.duration_ns;
        for (std::size_t k = 0; k < r.buckets.size(); ++k) r.buckets[k] += s.buckets[k];
    }
    // Only the first route asks for the family's header, so it is not repeated for each label set.
    bool header = true;
    for (const auto& [route, r] : by_route) {
        out.Histogram("quorvane_http_request_duration_seconds", "Time from a request's arrival to its answer.",
                      {{"route", route}}, web::kDurationBounds, r.buckets, static_cast<double>(r.duration_ns) / 1e9,
                      r.count, header);
        header = false;
    }
    // With no requests yet the loop above writes nothing; the family is still declared.
    if (by_route.empty()) {
        out.Family("quorvane_http_request_duration_seconds", "Time from a request's arrival to its answer.",
                   "histogram");
    }
    out.Family("quorvane_http_response_bytes_total", "Bytes of answer bodies sent, by route.", "counter");
    for (const auto& [route, r] : by_route)
        out.Sample("quorvane_http_response_bytes_total", {{"route", route}}, r.body_bytes);
    writeCounter(out, "quorvane_http_requests_uncounted_total",
                  "Requests answered beyond the route and status pairs a thread counts.", web::RequestsUncounted());

    if (connections_) {
        out.Family("quorvane_http_connections", "Connections open on the site's port.", "gauge");
        out.Sample("quorvane_http_connections", {}, static_cast<std::uint64_t>(connections_()));
    }

    const httpclient::Stats api = httpclient::Snapshot();
    out.Family("quorvane_api_requests_total", "Exchanges with the catalogue API, by outcome.", "counter");
    out.Sample("quorvane_api_requests_total", {{"outcome", "ok"}}, api.ok);
    out.Sample("quorvane_api_requests_total", {{"outcome", "error"}}, api.errors);
    out.Histogram("quorvane_api_request_duration_seconds", "Time of an exchange with the API, redirects and body included.",
                  {}, httpclient::Stats::kBounds, api.buckets, api.durationSum, api.ok + api.errors);
    writeCounter(out, "quorvane_api_response_bytes_total", "Bytes received from the API, as received.",
                  api.wireBytes);

    std::shared_ptr<const Site> s = site_->Current();
    out.Family("quorvane_catalogue_pokemon", "Pokémon in the catalogue of the home page.", "gauge");
    out.Sample("quorvane_catalogue_pokemon", {}, static_cast<std::uint64_t>(s ? s->pokemon : 0));

    out.Family("quorvane_reloads_total", "Reloads of the site asked for, by outcome.", "counter");
    out.Sample("quorvane_reloads_total", {{"outcome", "ok"}}, reloads_ok_.load());
    out.Sample("quorvane_reloads_total", {{"outcome", "error"}}, reloads_failed_.load());

    out.Family("quorvane_build_info", "The server's version.", "gauge");
    out.Sample("quorvane_build_info", {{"version", QV_VERSION}}, std::uint64_t{1});
}

// From 0 the results run 1 s, 2 s, 4 s and so on to 256 s, then 300 s, where doubling is capped.
std::chrono::milliseconds Operations::NextPause(std::chrono::milliseconds pause) {
    constexpr std::chrono::milliseconds first{1000}, most{300'000};
    if (pause < first) return first;
    return std::min(pause * 2, most);
}

// The worker calls both attempts without the lock, so they must not be replaced while it runs. A
// reload requested before this call has stayed pending and starts here.
void Operations::Start(Attempt reload, Attempt refetch, bool healing) {
    std::lock_guard lk(mu_);
    reload_ = std::move(reload);
    refetch_ = std::move(refetch);
    started_ = true;
    if (healing) {
        healing_ = true;
        pause_ = NextPause(std::chrono::milliseconds(0));
        due_ = std::chrono::steady_clock::now() + pause_;
    }
    if (reload_pending_ || healing_) ensureWorker();
}

// The flag merges repeated requests; the notify cuts short a healing pause.
void Operations::RequestReload() {
    std::lock_guard lk(mu_);
    reload_pending_ = true;
    if (started_) ensureWorker();
    cv_.notify_all();
}

void Operations::Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

void Operations::ensureWorker() {
    if (working_ || stopped_) return;
    // The thread before has set working_ false as its last act under the
    // lock: joining it waits only for its return.
    if (worker_.joinable()) worker_.join();
    // Set here rather than in the new thread, so a second call before that thread runs does not
    // start another.
    working_ = true;
    worker_ = std::thread([this] { work(); });
}

void Operations::work() {
    using clock = std::chrono::steady_clock;
    std::unique_lock lk(mu_);
    while (!stopped_ && (reload_pending_ || healing_)) {
        if (reload_pending_) {
            // This one run serves every request that arrived until now.
            reload_pending_ = false;
            // Released during the attempt so that RequestReload and Stop do not block behind it.
            lk.unlock();
            admin::Notify("RELOADING=1\nMONOTONIC_USEC=" + admin::MonotonicUsec());
            const std::string why = reload_();
            std::shared_ptr<const Site> now = site_->Current();
            if (why.empty()) {
                reloads_ok_.fetch_add(1);
            } else {
                reloads_failed_.fetch_add(1);
                qvlog::Print("Reload failed, the old site serves on: " + why);
            }
            // Sent after a failure too, with the old site's count, since that site still serves.
            admin::Notify("READY=1\nSTATUS=Serving " + std::to_string(now ? now->pokemon : 0) + " Pokémon");
            lk.lock();
            if (why.empty() && now && now->pokemon > 0) healing_ = false;
            continue;
        }
        if (clock::now() < due_) {
            // A reload, a stop or a spurious wake-up can end the wait early, so the loop tests
            // everything again.
            cv_.wait_until(lk, due_);
            continue;
        }
        lk.unlock();
        const std::string why = refetch_();
        lk.lock();
        if (why.empty()) {
            healing_ = false;
            continue;
        }
        pause_ = NextPause(pause_);
        // Counted from the end of the attempt, so a slow fetch does not eat into the pause.
        due_ = clock::now() + pause_;
        qvlog::Print("The catalogue is still empty (" + why + "); fetching it again in " +
                     std::to_string(pause_.count() / 1000) + " s");
    }
    // Cleared under the same lock hold as the loop's last test: a request is either seen by that
    // test or finds working_ false and starts a new thread.
    working_ = false;
    cv_.notify_all();
}

}  // namespace quorvane::app

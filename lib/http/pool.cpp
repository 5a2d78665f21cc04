// The pool threads: how many (CPUs, cgroup quota, descriptors), which one
// takes a new connection, their start, their end when idle, and what a
// connection's end counts (trimming the heap, asking for a replacement).
#include "http/server_impl.hpp"

#include "cpus/cpus.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

namespace httpserver {

// Descriptors open in this process, and its limit of them (RLIMIT_NOFILE).
// When none is left to list them, every one is open.
std::pair<std::size_t, std::size_t> descriptors() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const auto limit = static_cast<std::size_t>(lim.rlim_cur);
    std::size_t open = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return {limit, limit};
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++open;
    ::closedir(d);
    return {open ? open - 1 : 0, limit};  // less the listing's own descriptor
}

std::string descriptor_text() {
    auto [open, limit] = descriptors();
    return std::to_string(open) + " file descriptors open of a limit of " + std::to_string(limit) +
           " (ulimit -n)";
}

// Hands the heap's free pages back to the system (malloc_trim). Under a
// sanitizer, whose allocator replaces malloc, glibc's heap holds nothing of
// ours, and malloc_trim on a pool thread crashed in glibc (seen under
// ThreadSanitizer).
void trim_heap() {
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

// Runs a context until it is stopped (polling as run_polling does when
// `spin` is not zero). The connection coroutines catch everything they
// throw; an exception that still escapes a completion handler costs only
// the operation it came from, never the process.
void run_context(asio::io_context& ctx, std::chrono::microseconds spin) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer gone away would raise SIGPIPE
    // on the writing thread. Blocked here, it stays pending and harmless, and
    // the write fails with EPIPE like any other.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        try {
            if (spin.count() > 0) run_polling(ctx, spin);
            else ctx.run();
            return;
        } catch (const std::exception& e) {
            qvlog::Print(std::string("http: exception escaped a completion handler: ") + e.what());
        } catch (...) {
            qvlog::Print("http: exception escaped a completion handler: unknown exception");
        }
    }
}

Server::Impl::Impl(ServerOptions o, Handler h) : opt(std::move(o)), handler(std::move(h)) {
    unsigned n = opt.threads ? opt.threads : cpus::Usable();
    // With one CPU, a polling thread would only keep the client it
    // waits for from running.
    if (cpus::Usable() > 1) spin = opt.poll_before_sleep;
    try {
        const std::size_t before = descriptors().first;
        warm(ioc);
        // What one event loop costs in descriptors, as measured on the
        // acceptor's: with too few left for one loop per CPU and
        // kSpareDescriptors besides, fewer pool threads serve.
        const auto [open, limit] = descriptors();
        const std::size_t per_loop = std::max<std::size_t>(open > before ? open - before : 0, 1);
        const std::size_t free = limit > open ? limit - open : 0;
        const std::size_t affordable = free > kSpareDescriptors ? (free - kSpareDescriptors) / per_loop : 0;
        if (const unsigned fewer = static_cast<unsigned>(std::max<std::size_t>(affordable, 1));
            !opt.threads && fewer < n) {
            qvlog::Print("http: " + std::to_string(free) + " file descriptors free of a limit of " +
                         std::to_string(limit) + " (ulimit -n): serving with " + std::to_string(fewer) +
                         (fewer == 1 ? " thread" : " threads") + " instead of " + std::to_string(n));
            n = fewer;
        }
        // One pool thread to begin with; more as connections come.
        max_threads = n;
        pool.push_back(std::make_shared<Worker>(make_context()));
    } catch (const boost::system::system_error& e) {
        start_error = "http: cannot start the event loops of " + std::to_string(n + 1) +
                      " threads: " + e.code().message() + "; " + descriptor_text();
    }
}

void Server::Impl::warm(asio::io_context& c) { tcp::socket s(c); }

std::unique_ptr<asio::io_context> Server::Impl::make_context() {
    auto c = std::make_unique<asio::io_context>(1);
    warm(*c);
    return c;
}

// The pool thread for the next connection, on the acceptor's thread: one
// with no connection, the next such in turn; else a new one while fewer than
// max_threads run; else the next in turn. So an idle server holds one thread
// and its event loop's descriptors, a loaded one a thread per CPU. A thread
// due for replacement (it has held recycle_after connections) takes a new
// connection only when every thread is due: it is replaced once its last
// connection ends, and a client that keeps reconnecting, one connection
// overlapping the next, would otherwise keep it from ever being left empty.
Worker& Server::Impl::pick() {
    const auto due = [this](const Worker& w) {
        return w.retiring || (opt.recycle_after > 0 && w.peak >= opt.recycle_after);
    };
    {
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const std::size_t at = (next_worker + i) % pool.size();
            if (pool[at]->conns == 0 && !due(*pool[at])) {
                next_worker = at + 1;
                return *pool[at];
            }
        }
    }
    if (pool.size() < max_threads) {
        try {
            auto fresh = std::make_shared<Worker>(make_context());
            start(*fresh);
            pool.push_back(std::move(fresh));
            return *pool.back();
        } catch (const std::exception& e) {
            // Out of descriptors or threads: the threads there are serve.
            qvlog::Print(std::string("http: cannot start another server thread: ") + e.what());
            max_threads = static_cast<unsigned>(pool.size());
        }
    }
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const std::size_t at = (next_worker + i) % pool.size();
        if (!due(*pool[at])) {
            next_worker = at + 1;
            return *pool[at];
        }
    }
    return *pool[next_worker++ % pool.size()];
}

// On the acceptor's thread while serving: a pool thread (other than the
// last) that has had no connection for ServerOptions::retire_idle ends, so
// that the threads and descriptors of a burst do not stay.
asio::awaitable<void> Server::Impl::retire_idle() {
    const auto idle_limit = opt.retire_idle;
    if (idle_limit.count() <= 0) co_return;
    asio::steady_timer tick(ioc);
    while (!closing) {
        tick.expires_after(std::max<std::chrono::milliseconds>(idle_limit / 4, std::chrono::milliseconds(1)));
        auto wait = tick.async_wait(use_tuple);
        co_await std::move(wait);
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Worker>> ending;
        {
            std::lock_guard lk(mu);
            if (shutting_down) break;
            for (auto it = pool.begin(); it != pool.end() && pool.size() > 1;) {
                Worker& w = **it;
                if (w.conns == 0 && !w.retiring && now - w.idle_since >= idle_limit) {
                    w.retiring = true;
                    retired.push_back(*it);
                    ending.push_back(std::move(*it));
                    it = pool.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Its thread ends once nothing is left on its context, then reap()
        // joins it; released under ctx_mu as in replace().
        for (auto& w : ending) {
            std::lock_guard lk(w->ctx_mu);
            w->work.reset();
        }
    }
}

void Server::Impl::hand_out(Worker& w, tcp::socket sock) {
    error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    {
        std::lock_guard lk(mu);
        ++w.conns;
        w.peak = std::max(w.peak, w.conns);
    }
    // The connection's objects are made on its own thread, so they come
    // from that thread's heap: made here, a burst of them would be spread
    // among the reactor's per-socket records on the acceptor's heap and keep
    // its pages resident after the burst.
    asio::post(*w.ctx, [this, &w, sock = std::move(sock)]() mutable {
        auto c = std::make_shared<Conn>(std::move(sock), held, held_peak, opt.max_held_bytes);
        {
            std::lock_guard lk(mu);
            if (shutting_down) {
                if (--w.conns == 0) w.idle_since = std::chrono::steady_clock::now();
                error_code cec;
                c->socket.close(cec);
                return;
            }
            conns.insert(c.get());
        }
        auto ex = c->socket.get_executor();
        asio::co_spawn(ex, session(std::move(c), w), asio::detached);
    });
}

void Server::Impl::start(Worker& w) {
    w.work.emplace(asio::make_work_guard(*w.ctx));
    w.thread = std::thread([this, &w] { run_worker(w); });
}

void Server::Impl::run_worker(Worker& w) {
    run_context(*w.ctx, spin);
    std::unique_ptr<asio::io_context> ended;
    {
        std::lock_guard lk(w.ctx_mu);
        ended = std::move(w.ctx);
    }
    ended.reset();
    bool was_replaced;
    {
        std::lock_guard lk(mu);
        was_replaced = w.retiring;
    }
    if (!was_replaced) return;
    // Trimmed here too, on the thread whose heap held its connections: a
    // trim made only after the thread has exited leaves much of that heap's
    // free top resident (measured: 0.5 to 3.4 MB a thread). The thread is
    // joined, and the heap trimmed again, once it has exited.
    trim_heap();
    asio::post(ioc, [this, p = &w] { reap(p); });
}

void Server::Impl::stop_pool() {
    // The acceptor's thread first: once it has ended, nothing hands out,
    // replaces or reaps pool threads.
    accept_work.reset();
    ioc.stop();
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::shared_ptr<Worker>> all = pool;
    {
        std::lock_guard lk(mu);
        all.insert(all.end(), retired.begin(), retired.end());
    }
    for (auto& w : all) {
        std::lock_guard lk(w->ctx_mu);
        w->work.reset();
        if (w->ctx) w->ctx->stop();
    }
    for (auto& w : all)
        if (w->thread.joinable()) w->thread.join();
    std::lock_guard lk(mu);
    retired.clear();
}

Server::Impl::Registration::~Registration() {
    bool trim = false, recycle = false;
    {
        std::lock_guard lk(m.mu);
        auto& conns = m.conns;
        auto& peak = m.peak_conns;
        conns.erase(c);
        if (conns.size() + 1 >= kTrimAfter) peak = std::max(peak, conns.size() + 1);
        // Many connections have ended since the peak: hand the freed
        // heap back to the system, else a burst's memory stays resident.
        // Once more when the last of them has gone. The set's bucket
        // array, grown for the peak, is shrunk to what is left first.
        if ((peak >= kTrimAfter && conns.size() <= peak / 4) || (peak > 0 && conns.empty())) {
            peak = conns.size();
            conns.rehash(0);
            trim = true;
        }
        // The same for request bytes: once most of what a burst of large
        // heads or bodies held has been given back, trim.
        const std::size_t held_now = m.held.load(std::memory_order_relaxed);
        if (const std::size_t top = m.held_peak.load(std::memory_order_relaxed);
            top >= kTrimHeldAfter && held_now <= top / 4) {
            m.held_peak.store(held_now, std::memory_order_relaxed);
            trim = true;
        }
        if (--w.conns == 0) w.idle_since = std::chrono::steady_clock::now();
        if (w.conns == 0 && m.opt.recycle_after > 0 && w.peak >= m.opt.recycle_after &&
            !w.retiring && !m.shutting_down) {
            w.retiring = true;
            recycle = true;
        }
    }
    m.cv.notify_all();
    if (recycle) asio::post(m.ioc, [&m = m, w = &w] { m.replace(w); });
    if (trim) trim_heap();
}

}  // namespace httpserver

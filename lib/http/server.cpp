// The HTTP server: one acceptor coroutine and one coroutine per connection.
// Each pool thread runs an io_context of its own, where its connections'
// coroutines and handlers run. The acceptor has a context and thread of its
// own that serve no connection, and hands each new connection to the next
// pool context in turn. Asio's reactor records each socket in a block made
// on the accepting thread and pooled for the life of the socket's context;
// on the acceptor's thread these blocks sit side by side, apart from the
// connections' own memory. A pool thread that has held a burst is replaced
// once its connections have all ended: destroying its context frees the
// records, the thread's exit frees its allocator cache, and the heap is
// trimmed, so RSS returns to about its level before the burst.
#include "http/server.hpp"

#include "http/head_checks.hpp"
#include "http/request_parser.hpp"
#include "cpus/cpus.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"
#include "unicase/case.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace httpserver {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;
using namespace head;

namespace {

// Descriptors that must be free when listening starts: connections, and the
// rest of the process (its HTTPS client, its signal pipe).
constexpr std::size_t kSpareDescriptors = 32;

// The first read of each request, into a buffer of this size.
constexpr std::size_t kFirstRead = 1024;

// Connections open at once from which the heap is trimmed once most of them
// have ended.
constexpr std::size_t kTrimAfter = 256;

// Request bytes held at once from which the heap is trimmed once most of
// them have been given back.
constexpr std::size_t kTrimHeldAfter = 8u << 20;

// Each read of a body (or of a head that did not come whole) takes up to
// this much at once.
constexpr std::size_t kMoreRead = 16u << 10;

// A body the handler left unread is read and dropped after the answer when
// at most this much of it remains; else the connection closes.
constexpr std::uint64_t kDiscardLimit = 256u << 10;

// An I/O failure with a text in the style of the system's other errors
// ("write tcp 127.0.0.1:8080->127.0.0.1:5050: write: broken pipe").
class IoError : public boost::system::system_error {
public:
    IoError(error_code ec, std::string text) : system_error(ec), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

std::string error_text(error_code ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    return unicase::LowerInitial(ec.message());
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return s + ":" + std::to_string(ep.port());
}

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

// Blocks of 64 KiB or more get mappings of their own, which go back to the
// system as soon as they are freed. glibc's default threshold rises to the
// size of each mapped block freed, so after the first burst of large heads
// their buffers would come from the heap and, mixed with small blocks, stay
// resident. Measured with bursts of 50, 255 and 300 connections sending
// 0.9 MB heads: RSS after each within 12% of before, against 1.85x (and up
// to 3.9x) with the default.
void fix_mmap_threshold() {
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
}

// Runs `ctx` until it is stopped or out of work. Once nothing is ready it
// polls for up to `spin` before it sleeps: a client's next request is then
// taken at once, not after the wake-up of a CPU that went idle (35-40 us on
// a virtual machine, about a tenth of a 721 KB answer's round trip on
// loopback). A poll that ran out with nothing to do makes the thread sleep at
// once through the next 1, 2, 4 ... 64 times it runs dry, so sparse traffic
// costs next to no polling; a poll that finds work ends that.
void run_polling(asio::io_context& ctx, std::chrono::microseconds spin) {
    using clock = std::chrono::steady_clock;
    unsigned misses = 0;  // polls in a row that found nothing, at most 7
    unsigned skip = 0;    // dry stretches left to sleep through without polling
    for (;;) {
        while (ctx.poll() != 0) {
        }
        if (ctx.stopped()) return;
        if (skip > 0) {
            --skip;
        } else {
            bool found = false;
            for (const auto until = clock::now() + spin; !found && clock::now() < until;) {
                found = ctx.poll() != 0;
                if (ctx.stopped()) return;
            }
            if (found) {
                misses = 0;
                continue;
            }
            misses = std::min(misses + 1, 7u);
            skip = (1u << misses) >> 1;
        }
        if (ctx.run_one() == 0) return;  // sleeps until a handler is ready, runs it
    }
}

// Runs a context until it is stopped (polling as run_polling does when
// `spin` is not zero). The connection coroutines catch everything they
// throw; an exception that still escapes a completion handler costs only
// the operation it came from, never the process.
void run_context(asio::io_context& ctx, std::chrono::microseconds spin = {}) {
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

}  // namespace

// The request bytes one connection holds, counted against the server's
// budget (ServerOptions::max_held_bytes), which every connection shares.
class Held {
public:
    Held(std::atomic<std::size_t>& total, std::atomic<std::size_t>& peak, std::size_t limit)
        : total_(total), peak_(peak), limit_(limit) {}
    ~Held() { total_.fetch_sub(mine_, std::memory_order_relaxed); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Counts `n` bytes for this connection instead of what it counted
    // before; false, with the count unchanged, when more would not fit.
    bool set(std::size_t n) {
        if (n <= mine_) {
            total_.fetch_sub(mine_ - n, std::memory_order_relaxed);
            mine_ = n;
            return true;
        }
        const std::size_t more = n - mine_;
        const std::size_t now = total_.fetch_add(more, std::memory_order_relaxed) + more;
        if (now > limit_) {
            total_.fetch_sub(more, std::memory_order_relaxed);
            return false;
        }
        for (std::size_t p = peak_.load(std::memory_order_relaxed);
             p < now && !peak_.compare_exchange_weak(p, now, std::memory_order_relaxed);) {
        }
        mine_ = n;
        return true;
    }
    std::size_t count() const { return mine_; }

private:
    std::atomic<std::size_t>& total_;
    std::atomic<std::size_t>& peak_;  // the most the total reached since it was last reset
    std::size_t limit_;
    std::size_t mine_ = 0;
};

// The wait for a request's first bytes has a deadline that each request
// moves; its timer is armed for the earliest deadline it must catch and
// left running between waits. When it fires before the current deadline it
// is armed again for what is left, so a request costs no timer call of its
// own (only a deadline that moves earlier re-arms it at once). Touched on the
// connection's own thread only.
struct Conn : std::enable_shared_from_this<Conn> {
    using time_point = std::chrono::steady_clock::time_point;
    Conn(tcp::socket s, std::atomic<std::size_t>& held_total, std::atomic<std::size_t>& held_peak,
         std::size_t held_limit)
        : stream(std::move(s)), wait_timer(stream.get_executor()), buffer(held_total, held_peak, held_limit),
          handler(held_total, held_peak, held_limit) {}
    beast::tcp_stream stream;
    asio::steady_timer wait_timer;
    Held buffer;   // the read buffer's capacity
    Held handler;  // what the current request's handler counted (Exchange::Hold)
    bool idle = true;       // waiting for a request
    bool waiting = false;   // in the wait that wait_deadline bounds
    time_point wait_deadline{};
    time_point armed_for = time_point::max();  // the timer's expiry; max while it is not armed

    // Ends the current wait when its deadline has passed; arms the timer
    // for the deadline when it is not armed for it or earlier.
    void watch_deadline();
    void arm(time_point at);
};

void Conn::arm(time_point at) {
    armed_for = at;
    wait_timer.expires_at(at);  // a pending wait ends with operation_aborted, which is ignored
    wait_timer.async_wait([w = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto conn = w.lock()) {
            conn->armed_for = time_point::max();
            conn->watch_deadline();
        }
    });
}

void Conn::watch_deadline() {
    if (!waiting) return;  // the next wait arms the timer
    if (std::chrono::steady_clock::now() >= wait_deadline) {
        error_code ec;
        stream.socket().cancel(ec);
        return;
    }
    if (armed_for > wait_deadline) arm(wait_deadline);
}

// A pool thread and its io_context, where the connections handed to it run.
// Once it has held a burst of connections and the last of them has ended, a
// fresh one takes its place and it ends: the thread's exit frees its
// allocator cache and thread-local buffers, and destroying the context frees
// its reactor's per-socket records and its timer queue, none of which
// shrinks otherwise.
struct Worker {
    explicit Worker(std::unique_ptr<asio::io_context> c) : ctx(std::move(c)) {}
    std::unique_ptr<asio::io_context> ctx;  // reset by its own thread when it ends
    std::mutex ctx_mu;                      // held to reset ctx, and to release or stop it from elsewhere
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    // Under Server::Impl::mu:
    std::size_t conns = 0;  // handed to it and not yet ended
    std::size_t peak = 0;   // most of them open at once
    bool retiring = false;  // its replacement was asked for, or it has been replaced, or it retires
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();  // when conns became 0
};

struct Server::Impl {
    ServerOptions opt;
    std::chrono::microseconds spin{0};  // how long a pool thread polls before it sleeps
    Handler handler;
    // The acceptor's context: the acceptor, the resolver, the hand-out and
    // replacement of pool threads. Its thread serves no connection.
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;
    std::thread accept_thread;
    // The pool threads that take new connections, in turn, so a connection's
    // handlers never contend with another thread. Read and changed on the
    // acceptor's thread only while serving.
    std::vector<std::shared_ptr<Worker>> pool;
    std::size_t next_worker = 0;
    unsigned max_threads = 1;  // the pool grows to this many as connections come
    bool started = false;  // the threads run

    std::mutex mu;
    std::condition_variable cv;
    bool shutting_down = false;  // Shutdown began
    bool accepting = false;      // the accept loop holds the listener
    int in_serve = 0;            // threads inside ListenAndServe
    std::unordered_set<Conn*> conns;
    std::size_t peak_conns = 0;  // most connections open at once since the last trim
    std::vector<std::shared_ptr<Worker>> retired;  // replaced, their threads not yet joined
    std::size_t replaced = 0;                      // pool threads replaced so far
    std::atomic<bool> closing{false};
    std::atomic<unsigned short> port{0};
    std::atomic<std::size_t> held{0};       // request bytes held by every connection
    std::atomic<std::size_t> held_peak{0};  // the most held at once since the heap was last trimmed
    std::shared_ptr<tcp::acceptor> acceptor;

    Impl(ServerOptions o, Handler h) : opt(std::move(o)), handler(std::move(h)) {
        fix_mmap_threshold();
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
            throw std::runtime_error("http: cannot start the event loops of " + std::to_string(n + 1) +
                                     " threads: " + e.code().message() + "; " + descriptor_text());
        }
    }

    // A socket object brings up the context's reactor (epoll, eventfd and
    // timerfd descriptors) now; made lazily it would need them on the first
    // accept into this context, just when descriptors may have run out.
    static void warm(asio::io_context& c) { tcp::socket s(c); }

    // Throws boost::system::system_error when the descriptors are missing.
    static std::unique_ptr<asio::io_context> make_context() {
        auto c = std::make_unique<asio::io_context>(1);
        warm(*c);
        return c;
    }

    std::string open(tcp::acceptor& acc);
    asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);
    Worker& pick();
    asio::awaitable<void> retire_idle();
    void hand_out(Worker& w, tcp::socket sock);
    void start(Worker& w);
    void run_worker(Worker& w);
    void replace(Worker* w);
    void reap(Worker* w);
    struct Registration;
    asio::awaitable<void> session(std::shared_ptr<Conn> c, Worker& w);
    asio::awaitable<void> serve(Conn& c, tcp::endpoint peer, bool peer_known);
    asio::awaitable<bool> readable(Conn& c, std::chrono::steady_clock::time_point deadline);
    asio::awaitable<error_code> read_head(Conn& c, beast::flat_buffer& buf, RequestParser& parser);
    asio::awaitable<bool> serve_request(Conn& c, beast::flat_buffer& buf, std::chrono::steady_clock::time_point deadline,
                                        tcp::endpoint peer, bool peer_known);
    asio::awaitable<void> answer_error(beast::tcp_stream& s, std::string_view status,
                                       std::string_view body, std::string_view fields = {});
    asio::awaitable<void> answer_and_close(beast::tcp_stream& s, std::string msg);
    static asio::awaitable<void> linger(beast::tcp_stream& s);
    void stop_pool();
    void close_acceptor();  // with mu held: ends the accept loop on its own thread
};

// ---- Listening -------------------------------------------------------------

std::string Server::Impl::open(tcp::acceptor& acc) {
    const std::string& addr = opt.address;
    std::string host, portstr;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return "listen tcp " + addr + ": missing port in address";
    host = addr.substr(0, colon);
    portstr = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long portnum = 0;
    try {
        std::size_t used = 0;
        portnum = portstr.empty() ? 0 : std::stoul(portstr, &used);
        if (used != portstr.size() || portnum > 65535) throw std::invalid_argument("port");
    } catch (const std::exception&) {
        return "listen tcp " + addr + ": unknown port";
    }

    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        candidates.emplace_back(asio::ip::address_v6::any(), portnum);
        candidates.emplace_back(asio::ip::address_v4::any(), portnum);
    } else {
        error_code ec;
        auto a = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(a, portnum);
        } else {
            tcp::resolver r(ioc);
            auto res = r.resolve(host, portstr, ec);
            if (ec) return "listen tcp " + addr + ": lookup " + host + ": " + error_text(ec);
            for (const auto& e : res) candidates.push_back(e.endpoint());
        }
    }

    std::string err;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& ep = candidates[i];
        error_code ec;
        acc.open(ep.protocol(), ec);
        if (ec) {
            err = "listen tcp " + addr + ": socket: " + error_text(ec);
            continue;
        }
        if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        acc.bind(ep, ec);
        if (ec) {
            err = "listen tcp " + addr + ": bind: " + error_text(ec);
            acc.close();
            // Without IPv6 the wildcard falls back to IPv4; a taken port does not.
            if (host.empty() && ec != asio::error::address_family_not_supported &&
                ec != boost::system::errc::address_not_available)
                return err;
            continue;
        }
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acc.close();
            return "listen tcp " + addr + ": listen: " + error_text(ec);
        }
        port = acc.local_endpoint().port();
        return "";
    }
    return err.empty() ? "listen tcp " + addr + ": no address" : err;
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
    asio::steady_timer pause(ioc);
    std::chrono::milliseconds backoff{0};
    // Connections are taken without blocking once the listener is readable,
    // each into the context of the pool thread whose turn it is at that
    // moment: a pending accept never holds a context that may be replaced
    // before a client comes. Reset connections are skipped.
    error_code oec;
    acc->non_blocking(true, oec);
    acc->set_option(tcp::acceptor::enable_connection_aborted(true), oec);
    constexpr int kBatch = 64;  // then the context's other work gets a turn
    for (;;) {
        error_code ec;
        for (int taken = 0; taken < kBatch; ++taken) {
            Worker& w = pick();
            tcp::socket sock(*w.ctx);
            acc->accept(sock, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                break;
            }
            if (ec == asio::error::connection_aborted || ec.value() == EPROTO) {
                ec = {};
                continue;
            }
            if (ec) break;
            backoff = std::chrono::milliseconds(0);
            hand_out(w, std::move(sock));
        }
        if (ec) {
            // Out of descriptors and the like: log, pause, try again.
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(backoff * 2, std::chrono::milliseconds(1000));
            qvlog::Print("http: accept error: " + error_text(ec) + "; retrying in " +
                         std::to_string(backoff.count()) + "ms");
            pause.expires_after(backoff);
            auto paused = pause.async_wait(use_tuple);
            co_await std::move(paused);
        } else {
            auto wait = acc->async_wait(tcp::acceptor::wait_read, use_tuple);
            co_await std::move(wait);
        }
        if (closing || !acc->is_open()) break;
    }
    error_code ec;
    acc->close(ec);
    {
        std::lock_guard lk(mu);
        accepting = false;
    }
    cv.notify_all();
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
                c->stream.socket().close(cec);
                return;
            }
            conns.insert(c.get());
        }
        auto ex = c->stream.get_executor();
        asio::co_spawn(ex, session(std::move(c), w), asio::detached);
    });
}

// ---- Pool threads --------------------------------------------------------------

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

// On the acceptor's thread, asked for when `w`'s last connection ended after
// a burst: a fresh worker takes its place in the hand-out, and `w` ends once
// nothing is left on its context.
void Server::Impl::replace(Worker* w) {
    auto slot = std::find_if(pool.begin(), pool.end(), [w](const auto& p) { return p.get() == w; });
    if (slot == pool.end()) return;
    {
        std::lock_guard lk(mu);
        // A connection that began on it since: ask again when that one ends.
        // One still on its way there begins before the old context can end
        // (it counts as the context's work), and is served there.
        if (shutting_down || w->conns != 0) {
            w->retiring = false;
            return;
        }
    }
    std::shared_ptr<Worker> fresh;
    try {
        fresh = std::make_shared<Worker>(make_context());
        start(*fresh);
    } catch (const std::exception& e) {
        // Out of descriptors or threads: keep this one until its next burst.
        qvlog::Print(std::string("http: cannot replace a server thread: ") + e.what());
        std::lock_guard lk(mu);
        w->retiring = false;
        w->peak = 0;
        return;
    }
    std::shared_ptr<Worker> old = std::move(*slot);
    *slot = std::move(fresh);
    {
        std::lock_guard lk(mu);
        retired.push_back(old);
        ++replaced;
    }
    // Its run() returns once it has nothing left to do. Released under
    // ctx_mu: that thread may see the work run out before this call has
    // finished with the context, and must not destroy the context until then.
    std::lock_guard lk(old->ctx_mu);
    old->work.reset();
}

// On the acceptor's thread, once `w`'s thread has ended its context: joins
// the thread (whose exit frees its allocator cache), then gives the freed
// heap back to the system when no other replaced thread is still ending.
void Server::Impl::reap(Worker* w) {
    std::shared_ptr<Worker> done;
    bool last;
    {
        std::lock_guard lk(mu);
        auto it = std::find_if(retired.begin(), retired.end(), [w](const auto& p) { return p.get() == w; });
        if (it == retired.end()) return;
        done = std::move(*it);
        retired.erase(it);
        last = retired.empty();
    }
    done->thread.join();
    done.reset();
    if (last) trim_heap();
}

// ---- One connection ----------------------------------------------------------

void Exchange::AddLongField(std::string name, std::string value) {
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    long_fields_.push_back({std::move(name), std::move(value)});
}

asio::awaitable<std::size_t> Exchange::ReadBody(asio::mutable_buffer into) {
    const std::string& body = request().body();
    const std::size_t n = std::min(into.size(), body.size() - std::min(body_read_, body.size()));
    if (n > 0) std::memcpy(into.data(), body.data() + body_read_, n);
    body_read_ += n;
    co_return n;
}

void Exchange::Hold(std::ptrdiff_t) {}

asio::awaitable<void> Exchange::SendShared(SharedResponse& res) {
    Response copy{res.base()};
    if (res.body().bytes) copy.body() = *res.body().bytes;
    auto send = Send(copy);
    co_await std::move(send);
}

asio::awaitable<void> Exchange::SendPrepared(const PreparedHead& head, const SharedBytes& body) {
    SharedResponse res;
    res.result(head.status);
    std::string_view text = head.text;
    text.remove_prefix(std::min(text.find("\r\n"), text.size()));  // the status line
    while (text.size() > 2) {
        text.remove_prefix(2);
        const std::string_view line = text.substr(0, text.find("\r\n"));
        const std::size_t colon = line.find(':');
        res.insert(line.substr(0, colon), line.substr(std::min(colon + 2, line.size())));
        text.remove_prefix(line.size());
    }
    res.body() = body;
    auto send = SendShared(res);
    co_await std::move(send);
}

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out += ": ";
    const std::size_t at = out.size();
    out.append(value);
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
}

// The status line from the code on, then the fields in their order, as
// Beast writes them.
void append_status_and_fields(std::string& out, const http::response_header<>& res) {
    char code[8];
    auto [end, ec] = std::to_chars(code, code + sizeof code, res.result_int());
    out.append(code, end);
    out += ' ';
    out.append(res.reason());
    out += "\r\n";
    for (const auto& f : res) append_field(out, f.name_string(), f.value());
}

}  // namespace

PreparedHead PrepareHead(const http::response_header<>& res) {
    for (http::field f : {http::field::connection, http::field::content_length, http::field::date})
        if (res.find(f) != res.end())
            throw std::invalid_argument("http: a prepared head cannot hold " + std::string(http::to_string(f)) +
                                        ", which the server sets per answer");
    PreparedHead h;
    h.status = res.result_int();
    h.text.reserve(256);
    append_status_and_fields(h.text, res);
    return h;
}

namespace {

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(Conn& c, beast::flat_buffer& buf, RequestParser& parser, const std::atomic<bool>& closing,
                 std::chrono::steady_clock::time_point write_deadline,
                 std::chrono::steady_clock::time_point read_deadline, bool expects_continue,
                 const tcp::endpoint& peer, bool peer_known)
        : c_(c), s_(c.stream), buf_(buf), parser_(parser), req_(parser.get()), closing_(closing),
          deadline_(write_deadline), read_deadline_(read_deadline), peer_(peer), peer_known_(peer_known),
          expects_continue_(expects_continue) {}

    ~ExchangeImpl() override {
        end_watch();
        c_.handler.set(0);
    }

    const Request& request() const override { return req_; }
    tcp::endpoint peer() const override { return peer_; }
    bool peer_known() const override { return peer_known_; }
    bool sent() const override { return sent_; }
    bool keep_alive() const { return keep_ && !failed_ && !read_failed_; }
    bool failed() const { return failed_; }

    asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer into) override {
        if (read_failed_) throw IoError(read_error_, read_text_);
        if (parser_.is_done() || into.size() == 0) {
            if (parser_.is_done()) start_watch();
            co_return 0;
        }
        if (expects_continue_ && !continue_sent_) {
            continue_sent_ = true;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            s_.expires_at(deadline_);
            auto write = asio::async_write(s_, asio::buffer(cont), use_tuple);
            auto [wec, wn] = co_await std::move(write);
            s_.expires_never();
            if (wec) fail_read(wec);
        }
        char* const at = static_cast<char*>(into.data());
        for (;;) {
            error_code ec;
            if (buf_.size() > 0) {
                parser_.body_into(at, into.size());
                buf_.consume(parser_.put(buf_.data(), ec));
                const auto got = static_cast<std::size_t>(parser_.body_end() - at);
                parser_.body_into(nullptr, 0);
                if (ec == http::error::need_buffer) ec = {};
                if (!ec || ec == http::error::need_more) {
                    if (parser_.is_done()) start_watch();
                    if (got > 0 || parser_.is_done()) co_return got;
                }
                if (ec == http::error::need_more) ec = {};
                else if (ec) fail_read(ec);
            }
            auto more = fill();
            ec = co_await std::move(more);
            if (ec) fail_read(ec);
        }
    }

    void Hold(std::ptrdiff_t bytes) override {
        const auto now = static_cast<std::ptrdiff_t>(c_.handler.count());
        const std::size_t want = bytes < 0 && -bytes > now ? 0 : static_cast<std::size_t>(now + bytes);
        if (!c_.handler.set(want)) throw OverBudget();
    }

    // Reads and drops what is left of the body, when at most kDiscardLimit
    // remain: true when it ended, so the connection may carry another request.
    asio::awaitable<bool> DropRest() {
        if (!keep_alive() || !body_may_stay()) co_return false;
        parser_.discard_body();
        for (;;) {
            error_code ec;
            if (buf_.size() > 0) {
                buf_.consume(parser_.put(buf_.data(), ec));
                if (ec == http::error::need_more) ec = {};
            }
            if (ec) co_return false;
            if (parser_.is_done()) co_return true;
            if (parser_.discarded() > kDiscardLimit) co_return false;
            auto more = fill();
            ec = co_await std::move(more);
            if (ec) co_return false;
        }
    }

    std::stop_token done() const override {
        if (!watch_) {
            watch_ = std::make_shared<PeerWatch>();
            if (parser_.is_done()) start_watch();
        }
        return watch_->stop.get_token();
    }

    // The three answers differ only in how the head is made; deliver writes
    // every one. Each returns deliver's awaitable itself, so an answer costs
    // one coroutine frame. The head is made when the answer is, the body is
    // read when it is awaited.
    asio::awaitable<void> Send(Response& res) override {
        prepare(res);
        const bool with_body = !res.body().empty() && wants_body(res.result_int());
        return deliver(head_text(res), with_body ? std::string_view(res.body()) : std::string_view(), -1);
    }

    asio::awaitable<void> SendShared(SharedResponse& res) override {
        prepare(res);
        const SharedBytes& body = res.body();
        const bool with_body = body.bytes && !body.bytes->empty() && wants_body(res.result_int());
        return deliver(head_text(res), with_body ? std::string_view(*body.bytes) : std::string_view(), body.fd);
    }

    // The head by text: the version, the prepared part, then what the server
    // adds per answer in the order prepare() gives its fields (Connection,
    // Content-Length, Date), then the long fields.
    asio::awaitable<void> SendPrepared(const PreparedHead& head, const SharedBytes& body) override {
        if (sent_) throw std::logic_error("http: response sent twice");
        sent_ = true;
        const bool v10 = req_.version() == 10;
        keep_ = req_.keep_alive() && !closing_ && body_may_stay();
        const std::size_t size = body.bytes ? body.bytes->size() : 0;
        std::string h;
        h.reserve(head.text.size() + 96 + long_size());
        h += v10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        h += head.text;
        // What Beast's keep_alive() writes: 1.1 says close, 1.0 says keep-alive.
        if (!v10 && !keep_) h += "Connection: close\r\n";
        if (v10 && keep_) h += "Connection: keep-alive\r\n";
        if (has_content(head.status)) {
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size);
            h += "Content-Length: ";
            h.append(digits, end);
            h += "\r\n";
        }
        h += "Date: ";
        h += qvlog::SecondText(qvlog::TimeForm::Http);
        h += "\r\n";
        append_long_fields(h);
        const bool with_body = size > 0 && wants_body(head.status);
        return deliver(std::move(h), with_body ? std::string_view(*body.bytes) : std::string_view(), body.fd);
    }

private:
    static bool has_content(unsigned status) { return status >= 200 && status != 204 && status != 304; }
    // No body goes out for HEAD, nor for a status that has no content.
    bool wants_body(unsigned status) const { return req_.method() != http::verb::head && has_content(status); }

    // The head's fields every answer gets: version, keep-alive, length, date.
    template <class Body>
    void prepare(http::response<Body>& res) {
        if (sent_) throw std::logic_error("http: response sent twice");
        sent_ = true;
        res.version(req_.version() == 10 ? 10 : 11);
        bool ka = req_.keep_alive() && !closing_ && body_may_stay();
        if (auto it = res.find(http::field::connection);
            it != res.end() && has_token(it->value(), "close"))
            ka = false;
        res.keep_alive(ka);
        keep_ = ka;
        if (has_content(res.result_int()) && res.find(http::field::content_length) == res.end())
            res.content_length(Body::size(res.body()));
        if (res.find(http::field::date) == res.end())
            res.set(http::field::date, qvlog::SecondText(qvlog::TimeForm::Http));
    }

    std::size_t long_size() const {
        std::size_t n = 0;
        for (const auto& f : long_fields()) n += f.name.size() + f.value.size() + 4;
        return n;
    }

    // The long fields, then the empty line that ends the head.
    void append_long_fields(std::string& h) const {
        for (const auto& f : long_fields()) append_field(h, f.name, f.value);
        h += "\r\n";
    }

    // The status line and the fields as Beast writes them, then the long
    // fields.
    std::string head_text(const http::response_header<>& res) const {
        std::string h;
        h.reserve(512 + long_size());
        h += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        append_status_and_fields(h, res);
        append_long_fields(h);
        return h;
    }

    // Writes the head and the body: a body of 16 KiB or more that comes with
    // a file of the same bytes goes by sendfile(2) after the head; anything
    // else in one gathered write of both (for small bodies the copy costs
    // less than the extra calls of sendfile). A write past the deadline
    // fails as a time-out.
    asio::awaitable<void> deliver(std::string head, std::string_view body, int fd) {
        // Measured on loopback with a 30 KB body: sendfile takes a fifth
        // fewer cycles per answer than the gathered write's copy.
        constexpr std::size_t kSmallestByFile = 16u << 10;
        error_code ec;
        if (std::chrono::steady_clock::now() >= deadline_) {
            ec = beast::error::timeout;
        } else if (fd >= 0 && body.size() >= kSmallestByFile) {
            auto write = send_file(head, fd, body.size());
            ec = co_await std::move(write);
        } else {
            const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
            s_.expires_at(deadline_);
            auto write = asio::async_write(s_, parts, use_tuple);
            auto [wec, n] = co_await std::move(write);
            ec = wec;
        }
        if (ec) fail(ec);
        s_.expires_never();
    }

    // Waits until the socket takes more bytes, or the write deadline passes.
    asio::awaitable<error_code> writable(asio::steady_timer& timer) {
        if (std::chrono::steady_clock::now() >= deadline_) co_return beast::error::timeout;
        timer.expires_at(deadline_);
        auto ready = s_.socket().async_wait(tcp::socket::wait_write, use_tuple) || timer.async_wait(use_tuple);
        auto which = co_await std::move(ready);
        if (which.index() == 1) co_return beast::error::timeout;
        co_return std::get<0>(std::get<0>(which));
    }

    // The head, then `size` bytes of the file `fd` by sendfile(2). A body
    // larger than one 64 KiB segment (the largest the stack builds) is sent
    // with the socket corked (TCP_CORK) from the head to the last byte, so
    // that only full segments leave until then (measured on loopback with a
    // 721 KB body: 19 segments an answer instead of 26, and the client spent
    // a sixth less CPU per answer); a smaller one leaves in one segment
    // anyway, so its head is only flagged MSG_MORE, to go with the body's
    // first bytes.
    asio::awaitable<error_code> send_file(const std::string& head, int fd, std::size_t size) {
        tcp::socket& sock = s_.socket();
        const int out = sock.native_handle();
        error_code ec;
        if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);  // once per connection
        constexpr std::size_t kCorkAbove = 64u << 10;
        const bool cork = size > kCorkAbove;
        if (cork) set_cork(out, true);
        std::optional<asio::steady_timer> timer;  // made when the socket first fills
        std::size_t head_done = 0;
        off_t offset = 0;
        std::size_t left = size;
        while (!ec && (head_done < head.size() || left > 0)) {
            ssize_t k = head_done < head.size()
                            ? ::send(out, head.data() + head_done, head.size() - head_done,
                                     cork ? MSG_NOSIGNAL : MSG_MORE | MSG_NOSIGNAL)
                            : ::sendfile(out, fd, &offset, left);
            if (k > 0) {
                if (head_done < head.size()) head_done += static_cast<std::size_t>(k);
                else left -= static_cast<std::size_t>(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // A file shorter than the body it stands for is an I/O error.
                ec = error_code(k == 0 ? EIO : errno, boost::system::system_category());
                break;
            }
            if (!timer) timer.emplace(sock.get_executor());
            auto wait = writable(*timer);
            ec = co_await std::move(wait);
        }
        if (cork) set_cork(out, false);  // sends the last partial segment now
        co_return ec;
    }

    static void set_cork(int fd, bool on) {
        const int v = on ? 1 : 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    // Reads more of the request into buf_, within the request's read time-out.
    asio::awaitable<error_code> fill() {
        auto space = buf_.prepare(kMoreRead);
        if (!c_.buffer.set(buf_.capacity())) co_return asio::error::no_buffer_space;
        s_.expires_at(read_deadline_);
        auto read = s_.async_read_some(space, use_tuple);
        auto [ec, n] = co_await std::move(read);
        s_.expires_never();
        buf_.commit(n);
        co_return ec;
    }

    // False when what is left of the body cannot be read and dropped after
    // the answer: the connection must close then, and the answer says so.
    bool body_may_stay() const {
        if (parser_.is_done()) return true;
        if (read_failed_ || (expects_continue_ && !continue_sent_)) return false;
        return !parser_.length_known() || parser_.length_left() <= kDiscardLimit;
    }

    // A body that cannot be read: the request is over for the connection,
    // and the handler sees why.
    [[noreturn]] void fail_read(error_code ec) {
        read_failed_ = true;
        read_error_ = ec;
        if (ec == asio::error::no_buffer_space) throw OverBudget();
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            if (watch_) watch_->stop.request_stop();
        }
        if (ec == asio::error::eof) {
            read_text_ = "unexpected EOF";
        } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
            read_text_ = "http: malformed request body: " + ec.message();
        } else {
            error_code lec;
            auto local = s_.socket().local_endpoint(lec);
            read_text_ = "read tcp " + (lec ? std::string("?") : endpoint_text(local)) + "->" +
                         (peer_known_ ? endpoint_text(peer_) : "?") + ": read: " + error_text(ec);
        }
        throw IoError(ec, read_text_);
    }

    // The peer's end of the connection, watched once the body has been read
    // whole: a readable socket with nothing to read means it closed (or a
    // reset); bytes to read mean the next request has begun, and the watch
    // ends. Touched on the connection's thread only, but for the stop source.
    struct PeerWatch {
        std::stop_source stop;
        bool armed = false;
    };

    void start_watch() const {
        if (!watch_ || watch_->armed || watch_ended_ || buf_.size() > 0) return;
        watch_->armed = true;
        arm_watch(watch_, &s_.socket());
    }

    static void arm_watch(std::shared_ptr<PeerWatch> w, tcp::socket* sock) {
        sock->async_wait(tcp::socket::wait_read, [w, sock](error_code ec) {
            if (ec || !w->armed) return;
            char b;
            const ssize_t k = ::recv(sock->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                arm_watch(std::move(w), sock);
                return;
            }
            w->armed = false;
            if (k <= 0) w->stop.request_stop();
        });
    }

    void end_watch() {
        watch_ended_ = true;
        if (watch_ && watch_->armed) {
            watch_->armed = false;
            error_code ec;
            s_.socket().cancel(ec);
        }
    }

    [[noreturn]] void fail(error_code ec) {
        failed_ = true;
        error_code lec;
        auto local = s_.socket().local_endpoint(lec);
        std::string text = "write tcp ";
        text += lec ? "?" : endpoint_text(local);
        text += "->";
        text += peer_known_ ? endpoint_text(peer_) : "?";
        text += ": write: " + error_text(ec);
        throw IoError(ec, std::move(text));
    }

    Conn& c_;
    beast::tcp_stream& s_;
    beast::flat_buffer& buf_;
    RequestParser& parser_;
    const Request& req_;
    const std::atomic<bool>& closing_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point read_deadline_;
    tcp::endpoint peer_;
    bool peer_known_ = false;
    bool sent_ = false;
    bool keep_ = true;
    bool failed_ = false;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
    bool read_failed_ = false;
    error_code read_error_;
    std::string read_text_;
    mutable std::shared_ptr<PeerWatch> watch_;
    mutable bool watch_ended_ = false;
};

}  // namespace

// Answers an error from the server itself and lets the client read it: the
// sending side is shut, and what the client still sends is read and dropped
// for a short while before the socket is closed.
asio::awaitable<void> Server::Impl::answer_error(beast::tcp_stream& s, std::string_view status,
                                                 std::string_view body, std::string_view fields) {
    std::string msg;
    msg.reserve(160);
    msg += "HTTP/1.1 ";
    msg += status;
    msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    msg += fields;
    msg += "\r\n";
    msg += body;
    return answer_and_close(s, std::move(msg));
}

// Writes `msg`, shuts the sending side, and reads and drops what the client
// still sends for a short while, so that it can read the answer before the
// socket closes.
asio::awaitable<void> Server::Impl::answer_and_close(beast::tcp_stream& s, std::string msg) {
    s.expires_after(opt.write_timeout);
    auto write = asio::async_write(s, asio::buffer(msg), use_tuple);
    auto [ec, n] = co_await std::move(write);
    if (ec) co_return;
    auto wait = linger(s);
    co_await std::move(wait);
}

// Shuts the sending side and reads and drops what the client still sends,
// for half a second at most, so that the answer is not lost to a reset.
asio::awaitable<void> Server::Impl::linger(beast::tcp_stream& s) {
    error_code sec;
    s.socket().shutdown(tcp::socket::shutdown_send, sec);
    s.expires_after(std::chrono::milliseconds(500));
    char sink[4096];
    for (;;) {
        auto read = s.async_read_some(asio::buffer(sink), use_tuple);
        auto [rec, rn] = co_await std::move(read);
        if (rec) break;
    }
}

// Takes a connection out of the server's set when its coroutine ends, by any
// path: a normal return, an exception, or the frame being destroyed unrun.
// The last connection of a pool thread that held a burst asks for the
// thread's replacement.
struct Server::Impl::Registration {
    Impl& m;
    Worker& w;
    Conn* c;
    ~Registration() {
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
};

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c, Worker& w) {
    Registration reg{*this, w, c.get()};
    error_code pec;
    const tcp::endpoint peer = c->stream.socket().remote_endpoint(pec);
    // Nothing that reading, parsing, handling or writing throws goes past
    // this point: it ends this connection only, with a line on the log.
    try {
        auto served = serve(*c, peer, !pec);
        co_await std::move(served);
    } catch (const std::exception& e) {
        qvlog::Print("http: connection from " + (pec ? std::string("?") : endpoint_text(peer)) +
                     " dropped: " + e.what());
    } catch (...) {
        qvlog::Print("http: connection from " + (pec ? std::string("?") : endpoint_text(peer)) +
                     " dropped: unknown exception");
    }
    error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
}

asio::awaitable<void> Server::Impl::serve(Conn& c, const tcp::endpoint peer, const bool peer_known) {
    beast::tcp_stream& s = c.stream;
    beast::flat_buffer buf;
    // The first request must arrive whole within the read time-out of the
    // accept; a later one within the read time-out of its first byte, which
    // must come within the idle time-out.
    const auto first_deadline = std::chrono::steady_clock::now() + opt.read_timeout;
    bool first = true;
    for (;;) {
        c.idle = true;
        if (closing) break;
        if (buf.size() == 0) {
            // A waiting connection holds no buffer: it waits until the socket
            // is readable, then takes what has arrived in one read (without
            // waiting), so a request that came in one segment costs one read.
            buf.shrink_to_fit();
            c.buffer.set(0);
            auto wait = readable(c, first ? first_deadline
                                          : std::chrono::steady_clock::now() + opt.idle_timeout);
            if (bool ready = co_await std::move(wait); !ready) break;
            auto space = buf.prepare(kFirstRead);
            if (!c.buffer.set(buf.capacity())) {
                auto busy = answer_error(s, "503 Service Unavailable", "503 Service Unavailable",
                                         "Retry-After: 1\r\n");
                co_await std::move(busy);
                break;
            }
            ssize_t k = ::recv(s.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;  // woken with nothing to read: wait again
            if (k <= 0) break;  // the peer closed, or the socket failed
            buf.commit(static_cast<std::size_t>(k));
        }
        c.idle = false;
        const auto deadline = first ? first_deadline : std::chrono::steady_clock::now() + opt.read_timeout;
        first = false;

        // The request's own state lives in a frame of its own, which ends
        // with the request: an idle connection keeps only this loop's.
        auto one = serve_request(c, buf, deadline, peer, peer_known);
        if (bool keep = co_await std::move(one); !keep) break;
    }
}

// Waits until `c`'s socket is readable: false when it failed, was closed or
// `deadline` passed first.
asio::awaitable<bool> Server::Impl::readable(Conn& c, std::chrono::steady_clock::time_point deadline) {
    c.wait_deadline = deadline;
    c.waiting = true;
    if (c.armed_for > deadline) c.arm(deadline);
    auto wait = c.stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
    auto [ec] = co_await std::move(wait);
    c.waiting = false;
    co_return !ec;
}

// Reads the head of a request whose first bytes are in `buf` into `parser`,
// which takes it from `buf`; the body's first bytes stay there. A head that
// came whole with the first read is parsed at once, without a read of its
// own. Fails with http::error::header_limit for a head over the limit and
// with asio::error::no_buffer_space when the server's budget is spent.
asio::awaitable<error_code> Server::Impl::read_head(Conn& c, beast::flat_buffer& buf, RequestParser& parser) {
    const std::size_t limit = opt.max_header_bytes + 4096;
    bool line_checked = false;
    for (;;) {
        std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
        if (std::size_t end = head_end(data); end != std::string_view::npos) {
            if (end > limit) co_return http::error::header_limit;
            if (std::string head = normal_head(data.substr(0, end)); !head.empty()) {
                std::string rest(data.substr(end));
                buf.consume(buf.size());
                auto space = buf.prepare(head.size() + rest.size());
                std::memcpy(space.data(), head.data(), head.size());
                std::memcpy(static_cast<char*>(space.data()) + head.size(), rest.data(), rest.size());
                buf.commit(head.size() + rest.size());
                if (!c.buffer.set(buf.capacity())) co_return asio::error::no_buffer_space;
            }
            error_code ec;
            buf.consume(parser.put(buf.data(), ec));
            if (!ec && !parser.is_header_done()) ec = http::error::bad_value;  // its lines did not parse
            co_return ec;
        }
        if (data.size() > limit) co_return http::error::header_limit;
        if (!line_checked) {
            if (const auto eol = data.find('\n'); eol != std::string_view::npos) {
                if (error_code lec = check_request_line(data.substr(0, eol))) co_return lec;
                line_checked = true;
            } else if (!method_prefix_ok(data)) {
                co_return http::error::bad_method;
            }
        }
        auto space = buf.prepare(std::min(std::max(buf.size(), kMoreRead), limit + 1 - buf.size()));
        if (!c.buffer.set(buf.capacity())) co_return asio::error::no_buffer_space;
        auto read = c.stream.async_read_some(space, use_tuple);
        auto [ec, n] = co_await std::move(read);
        if (ec) co_return ec;
        buf.commit(n);
    }
}

// One request whose first bytes are in `buf`: its head read and checked, then
// handled and answered, and what its handler left of its body dropped. True
// when the connection may carry another.
asio::awaitable<bool> Server::Impl::serve_request(Conn& c, beast::flat_buffer& buf,
                                                  const std::chrono::steady_clock::time_point deadline,
                                                  const tcp::endpoint peer, const bool peer_known) {
    beast::tcp_stream& s = c.stream;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes + 4096, 0xffffffffu)));
    parser.body_limit(boost::none);
    s.expires_at(deadline);
    auto head = read_head(c, buf, parser);
    error_code hec = co_await std::move(head);
    s.expires_never();
    std::string_view refusal;  // status and body of the server's own answer
    if (hec == asio::error::no_buffer_space) {
        auto busy = answer_error(s, "503 Service Unavailable", "503 Service Unavailable", "Retry-After: 1\r\n");
        co_await std::move(busy);
        co_return false;
    } else if (hec == http::error::header_limit || hec == http::error::buffer_overflow) {
        refusal = "431 Request Header Fields Too Large";
    } else if (hec == http::error::bad_version && well_formed_version(buf)) {
        refusal = "505 HTTP Version Not Supported";
    } else if (hec) {
        if (!is_http_parse_error(hec)) co_return false;
        refusal = "400 Bad Request";
    }
    const auto head_end_time = std::chrono::steady_clock::now();
    bool expects_continue = false;
    if (refusal.empty()) {
        const auto& req = parser.get();
        if (!valid_target(req.target())) {
            refusal = "400 Bad Request";
        } else if (req.version() / 10 != 1) {
            refusal = "505 HTTP Version Not Supported";
        } else if (std::string_view host_error = check_host(req); !host_error.empty()) {
            auto refused = answer_error(s, "400 Bad Request", host_error);
            co_await std::move(refused);
            co_return false;
        } else if (!only_chunked(req)) {
            refusal = "501 Not Implemented";
        } else if (auto it = req.find(http::field::expect); it != req.end()) {
            if (!has_token(it->value(), "100-continue")) {
                std::string msg = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
                msg += " 417 Expectation Failed\r\nConnection: close\r\nDate: ";
                msg += qvlog::SecondText(qvlog::TimeForm::Http);
                msg += "\r\nContent-Length: 0\r\n\r\n";
                auto refused = answer_and_close(s, std::move(msg));
                co_await std::move(refused);
                co_return false;
            }
            expects_continue = req.version() >= 11 && !parser.is_done();
        }
    }
    if (!refusal.empty()) {
        auto refused = answer_error(s, refusal, refusal);
        co_await std::move(refused);
        co_return false;
    }
    parser.eager(true);

    ExchangeImpl ex(c, buf, parser, closing, head_end_time + opt.write_timeout, deadline, expects_continue, peer,
                    peer_known);
    const auto& req = parser.get();
    const bool options_star = req.method() == http::verb::options && req.target() == "*";
    bool dropped = false;
    try {
        if (options_star) {
            static const PreparedHead empty_ok{200, "200 OK\r\n"};
            auto sent = ex.SendPrepared(empty_ok, SharedBytes{});
            co_await std::move(sent);
        } else {
            auto handled = handler(ex);
            co_await std::move(handled);
        }
        if (!ex.sent()) {
            Response res{http::status::ok, ex.request().version()};
            auto sent = ex.Send(res);
            co_await std::move(sent);
        }
    } catch (const std::exception& e) {
        if (!ex.failed())
            qvlog::Print(std::string("http: panic serving ") +
                         (ex.peer_known() ? endpoint_text(ex.peer()) : "?") + ": " + e.what());
        dropped = true;
    } catch (...) {
        qvlog::Print(std::string("http: panic serving ") +
                     (ex.peer_known() ? endpoint_text(ex.peer()) : "?") + ": unknown exception");
        dropped = true;
    }
    if (dropped && !ex.sent()) {
        // The handler failed before it answered: the client gets a plain 500
        // rather than a connection closed without a word.
        auto failed = answer_error(s, "500 Internal Server Error", "500 Internal Server Error");
        co_await std::move(failed);
    }
    std::string_view target = ex.request().target();
    if (auto q = target.find('?'); q != std::string_view::npos &&
                                   target.find(';', q) != std::string_view::npos)
        qvlog::Print("http: the URL query contains a semicolon, which is no longer accepted as "
                     "a separator; parts of the query may have been dropped when it was parsed");
    bool keep = !dropped && ex.keep_alive();
    if (keep && !parser.is_done()) {
        auto rest = ex.DropRest();
        keep = co_await std::move(rest);
    }
    if (!keep && !dropped && !ex.failed() && !parser.is_done()) {
        // The client may still be sending the body: closing now would reset
        // the connection and could destroy the answer before it is read.
        auto wait = linger(s);
        co_await std::move(wait);
    }
    co_return keep;
}

void Server::Impl::close_acceptor() {
    if (!acceptor) return;
    auto acc = acceptor;
    asio::post(ioc, [acc] {
        error_code ec;
        acc->cancel(ec);
        acc->close(ec);
    });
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

// ---- Server ------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
    Impl& m = *impl_;
    {
        // Let a ListenAndServe still running elsewhere return before the
        // server goes away.
        std::unique_lock lk(m.mu);
        m.shutting_down = true;
        m.closing = true;
        m.close_acceptor();
        m.cv.wait_for(lk, std::chrono::seconds(2), [&] { return m.in_serve == 0; });
    }
    m.stop_pool();
}

const ServerOptions& Server::options() const { return impl_->opt; }
void Server::SetHandler(Handler handler) { impl_->handler = std::move(handler); }
unsigned short Server::port() const { return impl_->port; }
std::size_t Server::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}
std::size_t Server::threads_replaced() const {
    std::lock_guard lk(impl_->mu);
    return impl_->replaced;
}

ServeResult Server::ListenAndServe() {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        ++m.in_serve;
    }
    ServeResult r = serve();
    std::lock_guard lk(m.mu);
    --m.in_serve;
    m.cv.notify_all();
    return r;
}

ServeResult Server::serve() {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        if (m.shutting_down) return {true, ""};
        if (m.accepting) return {false, "http: server already listening"};
    }
    auto acc = std::make_shared<tcp::acceptor>(m.ioc);
    if (std::string err = m.open(*acc); !err.empty()) return {false, err};
    // A server that could accept almost nothing would listen and answer
    // nobody: refuse to start instead, and say why.
    if (auto [open, limit] = descriptors(); open + kSpareDescriptors > limit) {
        error_code ec;
        acc->close(ec);
        return {false, "listen tcp " + m.opt.address + ": too few file descriptors to serve: " +
                           descriptor_text() + ", " + std::to_string(kSpareDescriptors) +
                           " more needed"};
    }
    {
        std::unique_lock lk(m.mu);
        if (m.shutting_down) {
            error_code ec;
            acc->close(ec);
            return {true, ""};
        }
        m.accepting = true;
        m.acceptor = acc;
        if (m.opt.on_listening) m.opt.on_listening(m.opt.address, m.port);
        if (!m.started) {
            m.started = true;
            for (auto& w : m.pool) m.start(*w);
            m.accept_work.emplace(asio::make_work_guard(m.ioc));
            m.accept_thread = std::thread([&m] { run_context(m.ioc); });
        }
        asio::co_spawn(m.ioc, m.accept_loop(acc), asio::detached);
        asio::co_spawn(m.ioc, m.retire_idle(), asio::detached);
        m.cv.wait(lk, [&] { return !m.accepting; });
        m.acceptor.reset();
        if (m.shutting_down) return {true, ""};
    }
    return {false, "http: accept loop ended"};
}

std::string Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    Impl& m = *impl_;
    std::unique_lock lk(m.mu);
    m.shutting_down = true;
    m.closing = true;
    m.close_acceptor();
    // Close the connections that wait for a request; busy ones close after
    // their current answer, since `closing` turns keep-alive off.
    for (Conn* c : m.conns) {
        auto sp = c->shared_from_this();
        asio::post(sp->stream.get_executor(), [sp] {
            if (!sp->idle) return;
            error_code ec;
            sp->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            sp->stream.socket().close(ec);
        });
    }
    bool done = m.cv.wait_until(lk, deadline, [&] { return !m.accepting && m.conns.empty(); });
    if (!done) return "context deadline exceeded";
    lk.unlock();
    m.stop_pool();
    return "";
}

}  // namespace httpserver

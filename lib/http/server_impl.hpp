// The server's inner records, shared by its files and by nothing outside
// lib/http: the connection, the budget of request bytes, the pool thread and
// the server's own state.
//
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
#pragma once

#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "http/read_buffer.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace httpserver {

class RequestParser;

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

// The text of an I/O error as the system's other errors word it.
std::string error_text(error_code ec);
// "127.0.0.1:8080", "[::1]:8080"; an IPv4-mapped address as IPv4.
std::string endpoint_text(const tcp::endpoint& ep);

// Descriptors open in this process, and its limit of them (RLIMIT_NOFILE).
// When none is left to list them, every one is open.
std::pair<std::size_t, std::size_t> descriptors();
std::string descriptor_text();

// Hands the heap's free pages back to the system (malloc_trim); nothing under
// a sanitizer.
void trim_heap();

// Runs `ctx` until it is out of work, polling before it sleeps (polling.cpp).
void run_polling(asio::io_context& ctx, std::chrono::microseconds spin);

// Runs a context until it is stopped, polling as run_polling does when
// `spin` is not zero; SIGPIPE blocked on the calling thread.
void run_context(asio::io_context& ctx, std::chrono::microseconds spin = {});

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

// One connection: its socket, and the one deadline that every wait on it
// runs under. Each wait (for a request's first bytes, a read, a write, a
// wait for room to write) is given the time it must end by; past it the wait
// is cancelled and ends with beast::error::timeout. One timer per connection
// keeps the deadline: it is armed for the earliest deadline it must catch
// and left running between waits, and when it fires before the current
// deadline it is armed again for what is left, so a deadline that moves
// later costs no timer call. Touched on the connection's own thread only.
struct Conn : std::enable_shared_from_this<Conn> {
    using time_point = std::chrono::steady_clock::time_point;
    Conn(tcp::socket s, std::atomic<std::size_t>& held_total, std::atomic<std::size_t>& held_peak,
         std::size_t held_limit)
        : socket(std::move(s)), buffer(held_total, held_peak, held_limit),
          handler(held_total, held_peak, held_limit), timer_(socket.get_executor()) {}
    tcp::socket socket;
    Held buffer;   // the read buffer's capacity
    Held handler;  // what the current request's handler counted (Exchange::Hold)
    bool idle = true;  // waiting for a request

    // Some bytes into `into`: the error and the count.
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer into, time_point until);
    // All of `head` and then all of `body`, in one gathered write.
    asio::awaitable<error_code> write(asio::const_buffer head, asio::const_buffer body, time_point until);
    // Until the socket is readable or writable.
    asio::awaitable<error_code> wait(tcp::socket::wait_type what, time_point until);

private:
    // A wait bounded by `until` begins: false when that has passed already.
    bool begin(time_point until);
    // It has ended with `ec`: a time-out when the deadline cancelled it.
    error_code end(error_code ec);
    void arm(time_point at);
    void fired();

    asio::steady_timer timer_;
    time_point deadline_ = time_point::max();   // of the wait in progress; max between waits
    time_point armed_for_ = time_point::max();  // the timer's expiry; max while it is not armed
    bool expired_ = false;                      // the deadline cancelled the wait in progress
};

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
    std::string start_error;  // why the event loops could not start; "" when they did
    std::atomic<bool> closing{false};
    std::atomic<unsigned short> port{0};
    std::atomic<std::size_t> held{0};       // request bytes held by every connection
    std::atomic<std::size_t> held_peak{0};  // the most held at once since the heap was last trimmed
    std::shared_ptr<tcp::acceptor> acceptor;

    Impl(ServerOptions o, Handler h);

    // A socket object brings up the context's reactor (epoll, eventfd and
    // timerfd descriptors) now; made lazily it would need them on the first
    // accept into this context, just when descriptors may have run out.
    static void warm(asio::io_context& c);

    // Throws boost::system::system_error when the descriptors are missing.
    static std::unique_ptr<asio::io_context> make_context();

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
    asio::awaitable<error_code> read_head(Conn& c, ReadBuffer& buf, RequestParser& parser,
                                          std::chrono::steady_clock::time_point deadline);
    asio::awaitable<bool> serve_request(Conn& c, ReadBuffer& buf, ReadBuffer& more,
                                        std::chrono::steady_clock::time_point deadline, tcp::endpoint peer,
                                        bool peer_known);
    asio::awaitable<void> answer_error(Conn& c, std::string_view status,
                                       std::string_view body, std::string_view fields = {});
    asio::awaitable<void> answer_and_close(Conn& c, std::string msg);
    static asio::awaitable<void> linger(Conn& c);
    void stop_pool();
    void close_acceptor();  // with mu held: ends the accept loop on its own thread
};

// Takes a connection out of the server's set when its coroutine ends, by any
// path: a normal return, an exception, or the frame being destroyed unrun.
// The last connection of a pool thread that held a burst asks for the
// thread's replacement.
struct Server::Impl::Registration {
    Impl& m;
    Worker& w;
    Conn* c;
    ~Registration();
};

}  // namespace httpserver

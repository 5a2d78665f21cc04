// A small HTTP/1.x server on Boost.Beast and Asio with C++20 coroutines.
//
//   httpserver::Server srv(httpserver::ServerOptions{}, handler);
//   std::thread t([&]{ std::string err = srv.ListenAndServe(); ... });  // blocks; "" after Shutdown
//   std::string err = srv.Shutdown(std::chrono::steady_clock::now() + 10s);
//
//   // In a handler: an answer is a head and a body, written together.
//   httpserver::Response res{http::status::ok, 11};
//   res.body() = "hello";
//   auto send = ex.Send(res);             // or ex.Send(prepared_head, shared_bytes)
//   co_await std::move(send);
//
// Errors: the Server's calls return their error as text, "" on success (the
// constructor never throws: a server that cannot start says why in
// start_error() and ListenAndServe); a handler's Exchange throws (Send,
// ReadBody: boost::system::system_error, OverBudget), and the server catches
// whatever leaves the handler.
//
// Behaviour:
// - Listens on `address` (":8080" = every local address: one dual-stack IPv6
//   socket where the system has IPv6, else IPv4; "127.0.0.1:0" and "[::1]:N"
//   work too). Up to `threads` pool threads each run an io_context of their
//   own; each connection is a coroutine of its own on one of them (one
//   without a connection first, else a new one while fewer run, else in
//   turn), and its handler runs there too (co_await on the connection's
//   executor). A pool thread idle for retire_idle ends while another runs.
//   One more thread and io_context accept, and serve no connection.
// - A pool thread that has held recycle_after connections at once is
//   replaced once they have all ended: new connections go to a fresh thread
//   and io_context, the old thread ends, its context is destroyed and the
//   heap is trimmed. A connection is never moved between threads.
// - A pool thread that runs out of work polls for up to poll_before_sleep
//   before it sleeps (less often after polls that found nothing).
// - read_timeout bounds the whole request (head and body): a connection's
//   first request from the accept, a later one from its first byte;
//   write_timeout bounds writing the answer, counted from the end of the
//   request head; idle_timeout closes a kept-alive connection that waits for
//   its next request. HTTP/1.1 keep-alive and HTTP/1.0 are both served;
//   HTTP/1.2 to 1.9 are served as 1.1. A line may end in LF alone (a lone CR
//   is malformed).
// - The body is the handler's to read (Exchange::ReadBody): the handler runs
//   once the head has arrived.
// - The request is a record of views into the connection's read buffer
//   (http/request.hpp), valid until the exchange ends; a single field may be
//   as long as the head's limit allows.
// - The server answers these itself and closes the connection: a head over
//   max_header_bytes + 4 KiB gets 431; a transfer coding other than
//   "chunked" gets 501; a malformed request, a missing (HTTP/1.1), repeated
//   or malformed Host gets 400; an Expect other than "100-continue" gets 417;
//   a request past max_held_bytes gets 503. Trailer fields are never added
//   to the request; a trailer over 4 KiB makes reading the body fail.
// - "OPTIONS *" is answered 200 with an empty body, without the handler.
// - Nothing a connection throws (reading, parsing, its handler, writing)
//   leaves its coroutine: the connection is closed and a line is logged.
// - ListenAndServe blocks until the server ends: "" after Shutdown (also
//   when called after Shutdown began), else why listening failed (for
//   instance the port is taken) or why the server could not start.
// - Shutdown stops accepting at once, closes idle connections, waits for busy
//   ones to finish their current request, and returns "" on success or
//   "context deadline exceeded" when `deadline` passes first. Safe to call
//   from any thread while ListenAndServe runs, and before it ever ran.
// - Accept errors (such as running out of file descriptors) are logged to the
//   system log and retried after a short pause; they never end the server.
//   Connection-level errors go to the system log too.
// - The process's allocator is left as it is, but for trims: the server
//   trims the heap (malloc_trim) when most connections or request bytes of a
//   burst have gone and when a replaced pool thread ends. A connection's read
//   buffers of 64 KiB or more are mappings of their own (http/read_buffer.hpp),
//   which go back to the system as soon as they are let go.
// - After answering a request whose raw query holds ';', one warning line is
//   written to the system log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request.hpp"
#include "http/shared_body.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// Thrown when the request bytes held by the whole server would pass
// ServerOptions::max_held_bytes; answered "503 Service Unavailable" with
// "Retry-After: 1".
class OverBudget : public std::runtime_error {
public:
    OverBudget() : std::runtime_error("http: the server holds too many request bytes; retry later") {}
};

// An answer's status and fields, as the server writes them: made once and
// sent with many answers (a kept page's), or made from a Response per
// answer. `text` is the head from the status code on, without the version
// and without the fields the server adds per answer:
// "200 OK\r\nVary: Accept-Encoding\r\n...".
struct PreparedHead {
    unsigned status = 200;
    std::string text;
    bool close = false;       // the handler asked for the connection to close
    bool has_length = false;  // `text` holds the handler's own Content-Length
    bool has_date = false;    // `text` holds the handler's own Date

    // Appends a field, of any length, each CR and LF of its value as a space.
    void Add(std::string_view name, std::string_view value);
};

// The prepared head of `res`'s status and fields, in their order, each CR
// and LF of a value as a space. A Connection field is the server's to write:
// it is left out, and one naming "close" sets `close`.
PreparedHead PrepareHead(const http::response_header<>& res);

// One request on one connection, as a handler sees it.
class Exchange {
public:
    virtual ~Exchange() = default;

    // The request's head as received (its body is read with ReadBody).
    virtual const Request& request() const = 0;

    // The peer's address; `peer_known()` is false when it could not be read.
    virtual asio::ip::tcp::endpoint peer() const = 0;
    virtual bool peer_known() const = 0;

    // Sends the answer: "HTTP/1.x ", the head's text, what the server adds
    // (Connection when the answer's keep-alive needs it said; Content-Length,
    // the body's size, unless the head has one or the status has no content:
    // 1xx, 204, 304; Date unless the head has one), the empty line, and the
    // body, in one gathered write; no body is written for HEAD. A body of
    // 16 KiB or more that comes with a file of the same bytes
    // (http/shared_body.hpp) goes by sendfile(2) after the head. No copy of
    // the body is made; `head` and `body` must outlive the co_await. At most
    // once per request. Throws boost::system::system_error when writing fails
    // (a peer that went away gives "Broken pipe" or "Connection reset by
    // peer"), or when the write time-out expires.
    virtual asio::awaitable<void> Send(const PreparedHead& head, const SharedBytes& body) = 0;

    // The same for `res`: PrepareHead(res) and res's body, not copied.
    asio::awaitable<void> Send(const Response& res);
    asio::awaitable<void> Send(const SharedResponse& res);

    // True once an answer was sent (whether or not it succeeded).
    virtual bool sent() const = 0;

    // Reads the next bytes of the request's body into `into` and returns how
    // many: 0 once the body has ended, at once for a request without one
    // (and for an empty `into`). Nothing of a body is read before a handler
    // asks; the first call sends "100 Continue" when the request expects it.
    // Throws boost::system::system_error when the body cannot be read (the
    // peer went away, the read time-out passed, its chunked framing is
    // malformed), and OverBudget when the server holds too many request bytes
    // to read on; the connection then closes after the answer. A body left
    // unread is read and dropped after the answer when at most 256 KiB of it
    // remain, else the connection closes after the answer. This default
    // reads request().body(), for test doubles.
    virtual asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer into);

    // Counts `bytes` more request bytes that the handler keeps in memory (a
    // form's values, say) against the server's budget
    // (ServerOptions::max_held_bytes); a negative count gives them back, and
    // what is still counted goes back when the request ends. Throws
    // OverBudget, counting nothing, when they do not fit. This default counts
    // nothing.
    virtual void Hold(std::ptrdiff_t bytes);

    // Stop is requested on this token when the server sees the peer close
    // the connection (end of stream or reset) while the handler runs, so
    // that work done for a visitor who has gone can stop. The server
    // watches for it once the request's body has been read whole (at once
    // for a request without a body). Safe to use from any thread while the
    // handler runs. This default is never stopped, for test doubles.
    virtual std::stop_token done() const { return {}; }

    // The longest field name or value a Response's own fields hold
    // (65,533 bytes: Beast's field container; a longer one makes them throw
    // std::length_error). A longer field goes out through
    // PreparedHead::Add.
    static constexpr std::size_t kMaxFieldValue = std::numeric_limits<std::uint16_t>::max() - 2;

private:
    std::size_t body_read_ = 0;  // of request().body(), by the default ReadBody
};

// Called once per request, on the connection's executor. When it returns
// without having sent an answer, the server answers 200 with an empty body.
// An exception that escapes the handler is logged and ends the connection,
// after a plain "500 Internal Server Error" when nothing was sent yet.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
    std::string address = ":8080";
    std::chrono::milliseconds read_timeout{10'000};
    std::chrono::milliseconds write_timeout{30'000};
    std::chrono::milliseconds idle_timeout{100'000};
    // The request head may hold this many bytes and 4 KiB more, any one
    // field as long as the head allows.
    std::size_t max_header_bytes = 1 << 20;
    // Request bytes the whole server holds at once: read buffers, and what
    // handlers count with Exchange::Hold. A request that would pass it gets
    // "503 Service Unavailable" with "Retry-After: 1" and its connection
    // closes: waiting would keep the bytes it already holds, and its socket,
    // for as long as others hold theirs.
    std::size_t max_held_bytes = 64u << 20;
    // Pool threads at most; 0: one per CPU the process may use (its affinity
    // mask, or its cgroup's CPU quota when that allows fewer), fewer when
    // descriptors are short. The pool starts with one thread and adds one
    // whenever a connection comes while every thread has one.
    unsigned threads = 0;
    // A pool thread other than the last that has had no connection this long
    // ends; 0: never.
    std::chrono::milliseconds retire_idle{10'000};
    // A pool thread that has held this many connections at once is replaced
    // by a fresh thread and io_context once the last of them has ended, so
    // that the memory of the burst goes back to the system; 0: never.
    std::size_t recycle_after = 256;
    // Once a pool thread has nothing ready it keeps polling its connections
    // for up to this long before it sleeps, so that a client's next request
    // does not wait for an idle CPU to wake up. After a poll that found
    // nothing it sleeps at once through the next 1, 2, 4 ... 64 idle
    // stretches; a poll that finds work ends that. 0, or a process that may
    // run on one CPU only: threads sleep at once.
    std::chrono::microseconds poll_before_sleep{500};
    // Called once when the listener is bound and listening, on the thread of
    // ListenAndServe, with the address as given and the port bound.
    std::function<void(const std::string& address, unsigned short port)> on_listening;
};

class Server {
public:
    Server(ServerOptions options, Handler handler);
    // Why the server cannot serve (its event loops could not start: too few
    // descriptors, say); "" when it can.
    const std::string& start_error() const;
    // Ends serving; a ListenAndServe still running in another thread is
    // given up to 2 s to return first.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const ServerOptions& options() const;
    void SetHandler(Handler handler);  // before ListenAndServe only

    [[nodiscard]] std::string ListenAndServe();
    [[nodiscard]] std::string Shutdown(std::chrono::steady_clock::time_point deadline);

    // The port actually bound, once listening (useful with port 0); 0 before.
    unsigned short port() const;

    // The connections open now (accepted and not yet closed).
    std::size_t open_connections() const;

    // Pool threads replaced so far (see ServerOptions::recycle_after).
    std::size_t threads_replaced() const;

private:
    std::string serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver

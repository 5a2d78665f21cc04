// A small HTTP/1.x server on Boost.Beast and Asio with C++20 coroutines.
//
//   httpserver::Server srv(httpserver::ServerOptions{}, handler);
//   std::thread t([&]{ auto r = srv.ListenAndServe(); ... });   // blocks
//   std::string err = srv.Shutdown(std::chrono::steady_clock::now() + 10s);
//
// Behaviour:
// - Listens on `address` (":8080" = every local address: one dual-stack IPv6
//   socket where the system has IPv6, else IPv4; "127.0.0.1:0" and "[::1]:N"
//   work too). `threads` threads each run an io_context of their own; each
//   connection is a coroutine of its own on one of them (given in turn), and
//   its handler runs there too (co_await on the connection's executor). One
//   more thread and io_context accept, and serve no connection.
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
//   its next request. HTTP/1.1 keep-alive and HTTP/1.0 are both served.
// - The server answers these itself and closes the connection: a head over
//   max_header_bytes, or one field name or value over 65,533 bytes (also in
//   a chunked trailer), gets 431; a transfer coding other than "chunked"
//   gets 501; a malformed request, a missing (HTTP/1.1), repeated or
//   malformed Host gets 400. Trailer fields are never added to the header.
// - Nothing a connection throws (reading, parsing, its handler, writing)
//   leaves its coroutine: the connection is closed and a line is logged.
// - ListenAndServe blocks until the server ends: {closed=true} after Shutdown
//   (also when called after Shutdown began), else {closed=false, error=...}
//   when listening failed (for instance the port is taken).
// - Shutdown stops accepting at once, closes idle connections, waits for busy
//   ones to finish their current request, and returns "" on success or
//   "context deadline exceeded" when `deadline` passes first. Safe to call
//   from any thread while ListenAndServe runs, and before it ever ran.
// - Accept errors (such as running out of file descriptors) are logged to the
//   system log and retried after a short pause; they never end the server.
//   Connection-level errors go to the system log too.
// - After answering a request whose raw query holds ';', one warning line is
//   written to the system log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/shared_body.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A head made once and sent with many answers: the status code, and the head's
// text from the status code on, without the version and without the fields
// the server adds per answer: "200 OK\r\nVary: Accept-Encoding\r\n...".
struct PreparedHead {
    unsigned status = 200;
    std::string text;
};

// The prepared head of `res`'s status and fields, in their order, each CR and
// LF of a value as a space. Throws std::invalid_argument when `res` has a
// Connection, Content-Length or Date field: the server sets those per answer.
PreparedHead PrepareHead(const http::response_header<>& res);

// One request on one connection, as a handler sees it.
class Exchange {
public:
    virtual ~Exchange() = default;

    // The request as received: method, target, version, headers, body.
    virtual const Request& request() const = 0;

    // The peer's address; `peer_known()` is false when it could not be read.
    virtual asio::ip::tcp::endpoint peer() const = 0;
    virtual bool peer_known() const = 0;

    // Sends `res` whole (head and body; Content-Length is set from the body
    // unless the handler set one or the status has no content: 1xx, 204,
    // 304; no body is written for HEAD). At most once
    // per request. Throws boost::system::system_error when writing fails
    // (a peer that went away gives "Broken pipe" or "Connection reset by
    // peer"), or when the write time-out expires.
    virtual asio::awaitable<void> Send(Response& res) = 0;

    // The same for a body that references a shared immutable buffer
    // (http/shared_body.hpp): the server writes the head and that buffer in
    // one gathered write, or, for a body of 16 KiB or more that comes with a
    // file of the same bytes, the head and then sendfile(2) of the file. No
    // copy of the body is made. Failures as for Send. This default copies
    // the body into a Response and calls Send, for exchanges that have
    // nothing better (test doubles).
    virtual asio::awaitable<void> SendShared(SharedResponse& res);

    // The same for an answer whose status and fields are `head` (PrepareHead)
    // and whose body is `body`: the server writes "HTTP/1.x ", the head's
    // text, Connection when the answer's keep-alive needs it said,
    // Content-Length (unless the status has no content), Date and the long
    // fields, the same bytes that SendShared writes for a response with those
    // fields. `head` and `body` must outlive the co_await. This default makes
    // that response and calls SendShared, for test doubles.
    virtual asio::awaitable<void> SendPrepared(const PreparedHead& head, const SharedBytes& body);

    // True once Send was called (whether or not it succeeded).
    virtual bool sent() const = 0;

    // A field of the answer too long for a Response's own fields, which hold
    // at most kMaxFieldValue bytes a value (a longer one makes them throw
    // std::length_error). Send, SendShared and SendPrepared write these after the
    // Response's fields, each CR and LF of the value as a space; the head as
    // a whole has no limit of its own.
    static constexpr std::size_t kMaxFieldValue = 65'533;
    void AddLongField(std::string name, std::string value);
    struct LongField {
        std::string name, value;
    };
    const std::vector<LongField>& long_fields() const { return long_fields_; }

private:
    std::vector<LongField> long_fields_;
};

// Called once per request, on the connection's executor. When it returns
// without having called Send, the server answers 200 with an empty body.
// An exception that escapes the handler is logged and ends the connection,
// after a plain "500 Internal Server Error" when nothing was sent yet.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerOptions {
    std::string address = ":8080";
    std::chrono::milliseconds read_timeout{10'000};
    std::chrono::milliseconds write_timeout{30'000};
    std::chrono::milliseconds idle_timeout{100'000};
    std::size_t max_header_bytes = 1 << 20;
    unsigned threads = 0;  // 0: one per CPU the process may run on (its affinity mask)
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

struct ServeResult {
    bool closed = false;  // ended by Shutdown
    std::string error;    // why listening failed, when !closed
};

class Server {
public:
    Server(ServerOptions options, Handler handler);
    // Ends serving; a ListenAndServe still running in another thread is
    // given up to 2 s to return first.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const ServerOptions& options() const;
    void SetHandler(Handler handler);  // before ListenAndServe only

    ServeResult ListenAndServe();
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);

    // The port actually bound, once listening (useful with port 0); 0 before.
    unsigned short port() const;

    // Pool threads replaced so far (see ServerOptions::recycle_after).
    std::size_t threads_replaced() const;

private:
    ServeResult serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver

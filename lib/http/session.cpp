// One connection: waiting for its requests, reading and checking each head,
// handing the request to the handler and what follows its answer, and the
// answers the server gives itself.
#include "http/exchange.hpp"

#include "http/head_checks.hpp"
#include "log/clock.hpp"
#include "log/log.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace httpserver {

using namespace head;

// Answers an error from the server itself and lets the client read it: the
// sending side is shut, and what the client still sends is read and dropped
// for a short while before the socket is closed.
asio::awaitable<void> Server::Impl::answer_error(Conn& c, std::string_view status, std::string_view body, std::string_view fields) {
    std::string msg;
    msg.reserve(160);
    msg += "HTTP/1.1 ";
    msg += status;
    msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    msg += fields;
    msg += "\r\n";
    msg += body;
    return answer_and_close(c, std::move(msg));
}

// Writes `msg`, shuts the sending side, and reads and drops what the client
// still sends for a short while, so that it can read the answer before the
// socket closes.
asio::awaitable<void> Server::Impl::answer_and_close(Conn& c, std::string msg) {
    auto write = c.write(asio::buffer(msg), {}, std::chrono::steady_clock::now() + opt.write_timeout);
    if (error_code ec = co_await std::move(write)) co_return;
    auto wait = linger(c);
    co_await std::move(wait);
}

// Shuts the sending side and reads and drops what the client still sends,
// for half a second at most, so that the answer is not lost to a reset.
asio::awaitable<void> Server::Impl::linger(Conn& c) {
    error_code sec;
    c.socket.shutdown(tcp::socket::shutdown_send, sec);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[4096];
    for (;;) {
        auto read = c.read_some(asio::buffer(sink), until);
        auto [rec, rn] = co_await std::move(read);
        if (rec) break;
    }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> c, Worker& w) {
    Registration reg{*this, w, c.get()};
    error_code pec;
    const tcp::endpoint peer = c->socket.remote_endpoint(pec);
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
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
}

asio::awaitable<void> Server::Impl::serve(Conn& c, const tcp::endpoint peer, const bool peer_known) {
    // `buf` holds a request's head, and the record handed to its handler
    // views it there; what comes after the head moves to `more` before the
    // handler runs, and the body is read there, so the head's bytes stay put
    // until the request ends. Then `more` holds the next request's first
    // bytes, if any, and the two change places.
    ReadBuffer buf, more;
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
            auto wait = c.wait(tcp::socket::wait_read,
                               first ? first_deadline : std::chrono::steady_clock::now() + opt.idle_timeout);
            if (error_code ec = co_await std::move(wait)) break;
            auto space = buf.prepare(kFirstRead);
            if (!c.buffer.set(buf.capacity())) {
                auto busy = answer_error(c, "503 Service Unavailable", "503 Service Unavailable",
                                         "Retry-After: 1\r\n");
                co_await std::move(busy);
                break;
            }
            ssize_t k = ::recv(c.socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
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
        auto one = serve_request(c, buf, more, deadline, peer, peer_known);
        if (bool keep = co_await std::move(one); !keep) break;
        std::swap(buf, more);
        more.clear();
        more.shrink_to_fit();
    }
}

// Reads the head of a request whose first bytes are in `buf` into `parser`,
// which takes it from `buf`; the body's first bytes stay there. A head that
// came whole with the first read is parsed at once, without a read of its
// own. Fails with http::error::header_limit for a head over the limit and
// with asio::error::no_buffer_space when the server's budget is spent; the
// whole head must have come by `deadline`.
asio::awaitable<error_code> Server::Impl::read_head(Conn& c, ReadBuffer& buf, RequestParser& parser,
                                                    const std::chrono::steady_clock::time_point deadline) {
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
            buf.consume(parser.feed(buf.data(), ec));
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
        auto read = c.read_some(space, deadline);
        auto [ec, n] = co_await std::move(read);
        if (ec) co_return ec;
        buf.commit(n);
    }
}

// One request whose first bytes are in `buf`: its head read and checked, then
// handled and answered, and what its handler left of its body dropped. True
// when the connection may carry another.
// g++ 12 at -O2 reports the release of this coroutine's frame (Asio's
// awaitable frame operator delete) as mismatched with its allocation (the
// same frame's operator new), at the closing brace: a false positive, the
// two are Asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> Server::Impl::serve_request(Conn& c, ReadBuffer& buf, ReadBuffer& more,
                                                  const std::chrono::steady_clock::time_point deadline,
                                                  const tcp::endpoint peer, const bool peer_known) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes + 4096, 0xffffffffu)));
    parser.body_limit(boost::none);
    auto head = read_head(c, buf, parser, deadline);
    error_code hec = co_await std::move(head);
    std::string_view refusal;  // status and body of the server's own answer
    if (hec == asio::error::no_buffer_space) {
        auto busy = answer_error(c, "503 Service Unavailable", "503 Service Unavailable", "Retry-After: 1\r\n");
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
            auto refused = answer_error(c, "400 Bad Request", host_error);
            co_await std::move(refused);
            co_return false;
        } else if (!only_chunked(req)) {
            refusal = "501 Not Implemented";
        } else if (const Field* expect = req.find("Expect")) {
            if (!has_token(expect->value, "100-continue")) {
                std::string msg = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
                msg += " 417 Expectation Failed\r\nConnection: close\r\nDate: ";
                msg += qvlog::SecondText(qvlog::TimeForm::Http);
                msg += "\r\nContent-Length: 0\r\n\r\n";
                auto refused = answer_and_close(c, std::move(msg));
                co_await std::move(refused);
                co_return false;
            }
            expects_continue = req.version() >= 11 && !parser.is_done();
        }
    }
    if (!refusal.empty()) {
        auto refused = answer_error(c, refusal, refusal);
        co_await std::move(refused);
        co_return false;
    }
    parser.eager(true);
    // The head's bytes stay untouched in `buf` from here to the request's
    // end (the record views them); the rest moves to `more`.
    if (buf.size() > 0) {
        more.commit(asio::buffer_copy(more.prepare(buf.size()), buf.data()));
        buf.consume(buf.size());
    }
    const std::size_t pinned = buf.capacity() + parser.get().held_bytes();
    if (!c.buffer.set(pinned + more.capacity())) {
        auto busy = answer_error(c, "503 Service Unavailable", "503 Service Unavailable", "Retry-After: 1\r\n");
        co_await std::move(busy);
        co_return false;
    }

    ExchangeImpl ex(c, more, pinned, parser, closing, head_end_time + opt.write_timeout, deadline, expects_continue,
                    peer, peer_known);
    const auto& req = parser.get();
    const bool options_star = req.method() == http::verb::options && req.target() == "*";
    bool dropped = false;
    try {
        if (!options_star) {
            auto handled = handler(ex);
            co_await std::move(handled);
        }
        if (!ex.sent()) {
            // "OPTIONS *", or a handler that sent nothing: 200 with no body.
            static const PreparedHead empty_ok{200, "200 OK\r\n"};
            auto sent = ex.Send(empty_ok, SharedBytes{});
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
        auto failed = answer_error(c, "500 Internal Server Error", "500 Internal Server Error");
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
        auto wait = linger(c);
        co_await std::move(wait);
    }
    co_return keep;
}
#pragma GCC diagnostic pop

}  // namespace httpserver

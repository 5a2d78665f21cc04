// Reading a request's body for its handler, on demand: "100 Continue" on the
// first read, the server's budget for the bytes held, what is left dropped
// after the answer, and the watch for a peer that closes while its handler
// runs.
#include "http/exchange.hpp"

#include "log/log.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace httpserver {

asio::awaitable<std::size_t> Exchange::ReadBody(asio::mutable_buffer into) {
    const std::string& body = request().body();
    const std::size_t n = std::min(into.size(), body.size() - std::min(body_read_, body.size()));
    if (n > 0) std::memcpy(into.data(), body.data() + body_read_, n);
    body_read_ += n;
    co_return n;
}

void Exchange::Hold(std::ptrdiff_t) {}

ExchangeImpl::~ExchangeImpl() {
    end_watch();
    c_.handler.set(0);
}

asio::awaitable<std::size_t> ExchangeImpl::ReadBody(asio::mutable_buffer into) {
    if (read_failed_) throw IoError(read_error_, read_text_);
    if (parser_.is_done() || into.size() == 0) {
        if (parser_.is_done()) start_watch();
        co_return 0;
    }
    if (expects_continue_ && !continue_sent_) {
        continue_sent_ = true;
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto write = c_.write(asio::buffer(cont), {}, deadline_);
        if (error_code wec = co_await std::move(write)) fail_read(wec);
    }
    char* const at = static_cast<char*>(into.data());
    for (;;) {
        error_code ec;
        if (buf_.size() > 0) {
            parser_.body_into(at, into.size());
            buf_.consume(parser_.feed(buf_.data(), ec));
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

void ExchangeImpl::Hold(std::ptrdiff_t bytes) {
    const auto now = static_cast<std::ptrdiff_t>(c_.handler.count());
    const std::size_t want = bytes < 0 && -bytes > now ? 0 : static_cast<std::size_t>(now + bytes);
    if (!c_.handler.set(want)) throw OverBudget();
}

// Reads and drops what is left of the body, when at most kDiscardLimit
// remain: true when it ended, so the connection may carry another request.
asio::awaitable<bool> ExchangeImpl::DropRest() {
    if (!keep_alive() || !body_may_stay()) co_return false;
    parser_.discard_body();
    for (;;) {
        error_code ec;
        if (buf_.size() > 0) {
            buf_.consume(parser_.feed(buf_.data(), ec));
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

std::stop_token ExchangeImpl::done() const {
    if (!watch_) {
        watch_ = std::make_shared<PeerWatch>();
        if (parser_.is_done()) start_watch();
    }
    return watch_->stop.get_token();
}

// Reads more of the request into buf_, within the request's read time-out.
asio::awaitable<error_code> ExchangeImpl::fill() {
    auto space = buf_.prepare(kMoreRead);
    if (!c_.buffer.set(pinned_ + buf_.capacity())) co_return asio::error::no_buffer_space;
    auto read = c_.read_some(space, read_deadline_);
    auto [ec, n] = co_await std::move(read);
    buf_.commit(n);
    co_return ec;
}

// False when what is left of the body cannot be read and dropped after
// the answer: the connection must close then, and the answer says so.
bool ExchangeImpl::body_may_stay() const {
    if (parser_.is_done()) return true;
    if (read_failed_ || (expects_continue_ && !continue_sent_)) return false;
    return !parser_.length_known() || parser_.length_left() <= kDiscardLimit;
}

// A body that cannot be read: the request is over for the connection,
// and the handler sees why.
void ExchangeImpl::fail_read(error_code ec) {
    read_failed_ = true;
    read_error_ = ec;
    if (ec == asio::error::no_buffer_space) throw OverBudget();
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        if (watch_) watch_->stop.request_stop();
    }
    if (ec == asio::error::eof) {
        read_text_ = "unexpected EOF";
    } else if (ec == http::error::header_limit) {
        read_text_ = "http: suspiciously long trailer after chunked body";
    } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        read_text_ = "http: malformed request body: " + ec.message();
    } else {
        error_code lec;
        auto local = c_.socket.local_endpoint(lec);
        read_text_ = "read tcp " + (lec ? std::string("?") : endpoint_text(local)) + "->" +
                     (peer_known_ ? endpoint_text(peer_) : "?") + ": read: " + error_text(ec);
    }
    throw IoError(ec, read_text_);
}

namespace {

// What the peer's end shows now, without waiting or taking a byte.
enum class PeerEnd { Quiet, Closed, Bytes };

PeerEnd peek_peer(int fd) {
    char b;
    const ssize_t k = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k > 0) return PeerEnd::Bytes;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return PeerEnd::Quiet;
    return PeerEnd::Closed;
}

}  // namespace

// A peer that closed before the handler asked (its FIN often comes with the
// request) stops the token at once, before the handler starts any work for
// it; otherwise the socket is watched.
void ExchangeImpl::start_watch() const {
    if (!watch_ || watch_->armed || watch_ended_ || buf_.size() > 0) return;
    switch (peek_peer(c_.socket.native_handle())) {
    case PeerEnd::Closed:
        watch_->stop.request_stop();
        return;
    case PeerEnd::Bytes:
        return;
    case PeerEnd::Quiet:
        break;
    }
    watch_->armed = true;
    arm_watch(watch_, &c_.socket);
}

void ExchangeImpl::arm_watch(std::shared_ptr<PeerWatch> w, tcp::socket* sock) {
    sock->async_wait(tcp::socket::wait_read, [w, sock](error_code ec) {
        if (ec || !w->armed) return;
        const PeerEnd end = peek_peer(sock->native_handle());
        if (end == PeerEnd::Quiet) {
            arm_watch(std::move(w), sock);
            return;
        }
        w->armed = false;
        if (end == PeerEnd::Closed) w->stop.request_stop();
    });
}

void ExchangeImpl::end_watch() {
    watch_ended_ = true;
    if (watch_ && watch_->armed) {
        watch_->armed = false;
        error_code ec;
        c_.socket.cancel(ec);
    }
}

}  // namespace httpserver

// A connection's waits on its socket, each under the connection's one
// deadline.
#include "http/server_impl.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <array>

namespace httpserver {

// Callers pair this with end() around one socket operation; deadline_ and expired_ are shared, so
// two waits must not overlap. A deadline already reached returns false with nothing armed.
bool Conn::begin(time_point until) {
    expired_ = false;
    if (std::chrono::steady_clock::now() >= until) return false;
    deadline_ = until;
    // A timer due sooner is left alone, since fired() re-arms it: armed for second 10 with a
    // deadline at 30, it fires at 10 and is set again for 30.
    if (armed_for_ > until) arm(until);
    return true;
}

error_code Conn::end(error_code ec) {
    deadline_ = time_point::max();
    // Only a failed operation becomes a timeout; one that completed just before the cancel keeps
    // its success.
    if (expired_ && ec) ec = beast::error::timeout;
    expired_ = false;
    return ec;
}

void Conn::arm(time_point at) {
    armed_for_ = at;
    timer_.expires_at(at);  // a wait still pending ends with operation_aborted, which is ignored
    // The weak pointer keeps a pending timer from prolonging the connection's life.
    timer_.async_wait([w = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto conn = w.lock()) conn->fired();
    });
}

// Between waits the timer only lapses; the next wait arms it again when it
// needs to.
void Conn::fired() {
    armed_for_ = time_point::max();
    if (deadline_ == time_point::max()) return;
    if (std::chrono::steady_clock::now() < deadline_) {
        arm(deadline_);
        return;
    }
    // Set before the cancel, so that end() reports the aborted operation as a timeout.
    expired_ = true;
    error_code ec;
    socket.cancel(ec);
}

asio::awaitable<std::pair<error_code, std::size_t>> Conn::read_some(asio::mutable_buffer into, time_point until) {
    if (!begin(until)) co_return std::pair<error_code, std::size_t>{beast::error::timeout, 0};
    auto read = socket.async_read_some(into, use_tuple);
    auto [ec, n] = co_await std::move(read);
    co_return std::pair<error_code, std::size_t>{end(ec), n};
}

asio::awaitable<error_code> Conn::write(asio::const_buffer head, asio::const_buffer body, time_point until) {
    if (!begin(until)) co_return beast::error::timeout;
    // Holds only pointers and sizes: the caller's bytes must stay valid until the write completes.
    const std::array<asio::const_buffer, 2> parts{head, body};
    auto write = asio::async_write(socket, parts, use_tuple);
    auto [ec, n] = co_await std::move(write);
    co_return end(ec);
}

asio::awaitable<error_code> Conn::wait(tcp::socket::wait_type what, time_point until) {
    if (!begin(until)) co_return beast::error::timeout;
    auto ready = socket.async_wait(what, use_tuple);
    auto [ec] = co_await std::move(ready);
    co_return end(ec);
}

}  // namespace httpserver

// Writing an answer: its head made from a Response or prepared once, the
// fields the server adds to every answer, and the head and body in one
// gathered write (or by sendfile, sendfile.cpp).
#include "http/exchange.hpp"

#include "http/head_checks.hpp"
#include "log/clock.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace httpserver {

using head::has_token;

void PreparedHead::Add(std::string_view name, std::string_view value) {
    text.append(name);
    text += ": ";
    const std::size_t at = text.size();
    text.append(value);
    std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    text += "\r\n";
}

PreparedHead PrepareHead(const http::response_header<>& res) {
    PreparedHead h;
    h.status = res.result_int();
    h.text.reserve(256);
    char code[8];
    auto [end, ec] = std::to_chars(code, code + sizeof code, h.status);
    h.text.append(code, end);
    h.text += ' ';
    h.text.append(res.reason());
    h.text += "\r\n";
    for (const auto& f : res) {
        switch (f.name()) {
        case http::field::connection:
            h.close = h.close || has_token(f.value(), "close");
            continue;
        case http::field::content_length:
            h.has_length = true;
            break;
        case http::field::date:
            h.has_date = true;
            break;
        default:
            break;
        }
        h.Add(f.name_string(), f.value());
    }
    return h;
}


asio::awaitable<void> Exchange::Send(const Response& res) {
    const PreparedHead head = PrepareHead(res);
    const SharedBytes body = Borrowed(res.body());
    auto send = Send(head, body);
    co_await std::move(send);
}

asio::awaitable<void> Exchange::Send(const SharedResponse& res) {
    const PreparedHead head = PrepareHead(res);
    auto send = Send(head, res.body());
    co_await std::move(send);
}

// The head: the version, the prepared text, then what the server adds per
// answer, in this order: Connection, Content-Length, Date.
asio::awaitable<void> ExchangeImpl::Send(const PreparedHead& head, const SharedBytes& body) {
    if (sent_) throw std::logic_error("http: response sent twice");
    sent_ = true;
    const bool v10 = req_.version() == 10;
    keep_ = req_.keep_alive() && !closing_ && body_may_stay() && !head.close;
    const std::size_t size = body.bytes ? body.bytes->size() : 0;
    std::string h;
    h.reserve(head.text.size() + 96);
    h += v10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += head.text;
    // Keep-alive is said only where it is not the version's default.
    if (!v10 && !keep_) h += "Connection: close\r\n";
    if (v10 && keep_) h += "Connection: keep-alive\r\n";
    if (has_content(head.status) && !head.has_length) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size);
        h += "Content-Length: ";
        h.append(digits, end);
        h += "\r\n";
    }
    if (!head.has_date) {
        h += "Date: ";
        h += qvlog::SecondText(qvlog::TimeForm::Http);
        h += "\r\n";
    }
    h += "\r\n";
    const bool with_body = size > 0 && wants_body(head.status);
    return deliver(std::move(h), with_body ? std::string_view(*body.bytes) : std::string_view(), body.fd);
}

// Writes the head and the body: a body of 16 KiB or more that comes with
// a file of the same bytes goes by sendfile(2) after the head; anything
// else in one gathered write of both (for small bodies the copy costs
// less than the extra calls of sendfile). A write past the deadline
// fails as a time-out.
asio::awaitable<void> ExchangeImpl::deliver(std::string head, std::string_view body, int fd) {
    // Measured on loopback with a 30 KB body: sendfile takes a fifth
    // fewer cycles per answer than the gathered write's copy.
    constexpr std::size_t kSmallestByFile = 16u << 10;
    error_code ec;
    if (fd >= 0 && body.size() >= kSmallestByFile) {
        auto write = send_file(head, fd, body.size());
        ec = co_await std::move(write);
    } else {
        auto write = c_.write(asio::buffer(head), asio::buffer(body), deadline_);
        ec = co_await std::move(write);
    }
    if (ec) fail(ec);
}

void ExchangeImpl::fail(error_code ec) {
    failed_ = true;
    error_code lec;
    auto local = c_.socket.local_endpoint(lec);
    std::string text = "write tcp ";
    text += lec ? "?" : endpoint_text(local);
    text += "->";
    text += peer_known_ ? endpoint_text(peer_) : "?";
    text += ": write: " + error_text(ec);
    throw IoError(ec, std::move(text));
}

}  // namespace httpserver

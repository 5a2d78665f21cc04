// Writing an answer: its head made from a Response, a SharedResponse or a
// prepared head, the fields the server adds to every answer, and the head
// and body in one gathered write (or by sendfile, sendfile.cpp).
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

void Exchange::AddLongField(std::string name, std::string value) {
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    long_fields_.push_back({std::move(name), std::move(value)});
}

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

asio::awaitable<void> ExchangeImpl::Send(Response& res) {
    prepare(res);
    const bool with_body = !res.body().empty() && wants_body(res.result_int());
    return deliver(head_text(res), with_body ? std::string_view(res.body()) : std::string_view(), -1);
}

asio::awaitable<void> ExchangeImpl::SendShared(SharedResponse& res) {
    prepare(res);
    const SharedBytes& body = res.body();
    const bool with_body = body.bytes && !body.bytes->empty() && wants_body(res.result_int());
    return deliver(head_text(res), with_body ? std::string_view(*body.bytes) : std::string_view(), body.fd);
}

// The head by text: the version, the prepared part, then what the server
// adds per answer in the order prepare() gives its fields (Connection,
// Content-Length, Date), then the long fields.
asio::awaitable<void> ExchangeImpl::SendPrepared(const PreparedHead& head, const SharedBytes& body) {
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

// The head's fields every answer gets: version, keep-alive, length, date.
template <class Body>
void ExchangeImpl::prepare(http::response<Body>& res) {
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

std::size_t ExchangeImpl::long_size() const {
    std::size_t n = 0;
    for (const auto& f : long_fields()) n += f.name.size() + f.value.size() + 4;
    return n;
}

// The long fields, then the empty line that ends the head.
void ExchangeImpl::append_long_fields(std::string& h) const {
    for (const auto& f : long_fields()) append_field(h, f.name, f.value);
    h += "\r\n";
}

// The status line and the fields as Beast writes them, then the long
// fields.
std::string ExchangeImpl::head_text(const http::response_header<>& res) const {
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

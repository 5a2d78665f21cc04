// The request parser the server reads with: Beast's basic_parser, keeping the
// head in a Request and handing the body's bytes to whoever reads them.
//
//   httpserver::RequestParser p;
//   p.header_limit(1 << 20);
//   p.put(buffer, ec);            // the head; p.get() is the request
//   char out[4096];
//   p.body_into(out, sizeof out); // where the next body bytes go
//   n = p.put(buffer, ec);        // ec == need_buffer once `out` is full
//
// - Beast's header container keeps each field's name and value sizes in 16
//   bits and throws std::length_error for a longer one. Here a field whose
//   name or value would not fit ends parsing with http::error::header_limit
//   instead (the server answers 431), so no input can make parsing throw.
// - Fields of a chunked body's trailer are checked the same way and then
//   dropped: they are never merged into the request's header, where they
//   could override fields (Host, Content-Length) after the head was checked.
// - Body bytes are copied into the space given by body_into, or, after
//   discard_body(), counted and dropped. With no space given, parsing a body
//   stops with http::error::need_buffer.
// - Versions HTTP/1.2 to HTTP/1.9 are kept as 1.1.
#pragma once

#include "http/server.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace httpserver {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // The longest field name or value the header container can hold.
    static constexpr std::size_t kMaxFieldSize = httpserver::Exchange::kMaxFieldValue;

    Request& get() { return req_; }
    const Request& get() const { return req_; }

    void body_into(char* at, std::size_t room) {
        at_ = at;
        room_ = room;
    }
    // Bytes written through body_into's pointer since it was last set.
    char* body_end() const { return at_; }

    // What is left of a body of declared length; false for a chunked one
    // (or before the head has been parsed).
    bool length_known() const { return length_known_; }
    std::uint64_t length_left() const { return length_left_; }

    void discard_body() { discard_ = true; }
    std::uint64_t discarded() const { return discarded_; }

private:
    void on_request_impl(boost::beast::http::verb method, string_view method_string, string_view target,
                         int version, error_code&) override {
        if (method == boost::beast::http::verb::unknown) req_.method_string(method_string);
        else req_.method(method);
        req_.target(target);
        req_.version(version > 11 && version < 20 ? 11 : version);
    }

    void on_response_impl(int, string_view, int, error_code& ec) override {
        ec = boost::beast::http::error::bad_method;  // never called for a request parser
    }

    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override {
        if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (is_header_done()) return;  // a trailer field
        if (name == boost::beast::http::field::content_length) {
            // Read here for length_left; the parser itself refuses a
            // malformed or a second, different length.
            std::uint64_t n = 0;
            auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (err == std::errc() && end == value.data() + value.size()) {
                length_known_ = true;
                length_left_ = n;
            }
        }
        req_.insert(name, name_string, value);
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(string_view body, error_code& ec) override {
        const std::size_t n = take(body, ec);
        length_left_ -= n;
        return n;
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        return take(body, ec);
    }

    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view body, error_code& ec) {
        if (discard_) {
            discarded_ += body.size();
            return body.size();
        }
        const std::size_t n = body.size() < room_ ? body.size() : room_;
        if (n > 0) std::memcpy(at_, body.data(), n);
        at_ += n;
        room_ -= n;
        if (n < body.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    Request req_;
    char* at_ = nullptr;
    std::size_t room_ = 0;
    bool discard_ = false;
    bool length_known_ = false;
    std::uint64_t length_left_ = 0;
    std::uint64_t discarded_ = 0;
};

}  // namespace httpserver

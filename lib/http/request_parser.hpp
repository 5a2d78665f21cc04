// The request parser the server reads with: Beast's request parser for a
// string body, made safe for every input.
//
//   httpserver::RequestParser p;
//   p.header_limit(1 << 20);
//   p.put(buffer, ec);   // a 70,000-byte field: ec == http::error::header_limit
//
// - Beast's header container keeps each field's name and value sizes in 16
//   bits and throws std::length_error for a longer one. Here a field whose
//   name or value would not fit ends parsing with http::error::header_limit
//   instead (the server answers 431), so no input can make parsing throw.
// - Fields of a chunked body's trailer are checked the same way and then
//   dropped: they are never merged into the request's header, where they
//   could override fields (Host, Content-Length) after the head was checked.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <limits>

namespace httpserver {

class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::string_body> {
public:
    // The longest field name or value the header container can hold.
    static constexpr std::size_t kMaxFieldSize = std::numeric_limits<std::uint16_t>::max() - 2;

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (name_string.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (is_header_done()) return;  // a trailer field
        get().insert(name, name_string, value);
    }
};

}  // namespace httpserver

// The head of one request as a handler sees it: method, target, version and
// fields.
//
//   const httpserver::Request& req = ex.request();
//   req.method_string();                 // "GET"
//   req.target();                        // "/pagination?page=2"
//   if (const auto* f = req.find("accept-encoding")) use(f->value);
//   for (const auto& f : req.fields()) log(f.name, f.value);
//
//   httpserver::Request hand{http::verb::get, "/", 11};   // tests, test doubles
//   hand.Set("Host", "x");
//   hand.body() = "a=1";
//
// - A request the server read holds views into the connection's read buffer:
//   they stay valid until the exchange that handed it out ends (the handler
//   has returned and its answer has gone), and no longer. A field of any size
//   the head's limit allows is held this way, without a copy.
// - A request made by hand keeps copies of what it is given; its copies (and
//   copies of it) share them, so views taken from it stay valid while any of
//   them lives.
// - Names are compared without regard to ASCII case; fields keep the order
//   and the spelling they came in. Values have no blanks at either end.
// - Errors: none; find() gives nullptr for a field that is not there.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

class RequestParser;

// One field of a request head.
struct Field {
    std::string_view name;   // as sent: "content-type", "Content-Type"
    std::string_view value;  // without the blanks around it
};

class Request {
public:
    Request() = default;
    // A request made by hand; `version` is 10 or 11.
    Request(boost::beast::http::verb method, std::string_view target, unsigned version);
    Request(std::string_view method, std::string_view target, unsigned version);

    // verb::unknown for a method Beast has no name for; method_string() has
    // it as sent.
    boost::beast::http::verb method() const { return verb_; }
    std::string_view method_string() const { return method_; }
    std::string_view target() const { return target_; }
    // 10 or 11; HTTP/1.2 to 1.9 read as 11.
    unsigned version() const { return version_; }

    // Whether the client lets the connection carry another request: a
    // "close" token in any Connection field ends it; else HTTP/1.1 keeps it,
    // and HTTP/1.0 only with a "keep-alive" token.
    bool keep_alive() const;

    // Every field, in the order received.
    std::span<const Field> fields() const { return fields_; }
    // The first field called `name`, nullptr when there is none.
    const Field* find(std::string_view name) const;
    // How many fields are called `name`.
    std::size_t count(std::string_view name) const;

    // A copy of the field added after the others.
    void Add(std::string_view name, std::string_view value);
    // The fields called `name` removed, then a copy added.
    void Set(std::string_view name, std::string_view value);

    // The body of a request made by hand, read by Exchange's default
    // ReadBody; empty for a request the server read, whose body the handler
    // reads with Exchange::ReadBody.
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }

    // Bytes this record holds beyond the views' targets (its field list and
    // its copies), so that the server can count them against its budget.
    std::size_t held_bytes() const;

private:
    friend class RequestParser;

    // A view of a copy of `s` that this record and its copies keep.
    std::string_view keep(std::string_view s);

    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    std::string_view method_;
    std::string_view target_;
    unsigned version_ = 11;
    std::vector<Field> fields_;
    // A deque never moves the strings it holds when it grows, so the views
    // of its strings stay valid; short strings keep their bytes inside
    // their own object, which is why each string is never moved either.
    std::shared_ptr<std::deque<std::string>> kept_;
    std::size_t kept_bytes_ = 0;
    std::string body_;
};

}  // namespace httpserver

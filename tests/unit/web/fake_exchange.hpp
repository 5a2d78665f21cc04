// One request handed to the engine without a socket, and the answer it got;
// the web engine's tests and the site's handler tests use it alike.
#pragma once

#include "http/server.hpp"
#include "web/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FakeExchange : public httpserver::Exchange {
public:
    explicit FakeExchange(httpserver::Request r) : req(std::move(r)) {}
    const httpserver::Request& request() const override { return req; }
    boost::asio::ip::tcp::endpoint peer() const override {
        return {boost::asio::ip::make_address("::ffff:127.0.0.1"), 5000};
    }
    bool peer_known() const override { return true; }
    using httpserver::Exchange::Send;
    // Keeps the head as written, the answer as a Response (its fields that
    // fit one; longer ones in long_fields), and a shared buffer itself, so a
    // test can see that no copy was made.
    boost::asio::awaitable<void> Send(const httpserver::PreparedHead& h,
                                      const httpserver::SharedBytes& body) override {
        sent_ = true;
        head = h;
        shared = body.bytes.use_count() > 0 ? body.bytes : nullptr;  // a borrowed body is not kept
        out = httpserver::Response{static_cast<boost::beast::http::status>(h.status), 11};
        std::string_view text = h.text;
        text.remove_prefix(text.find("\r\n") + 2);  // the status line
        for (std::size_t eol; (eol = text.find("\r\n")) != std::string_view::npos; text.remove_prefix(eol + 2)) {
            const std::string_view line = text.substr(0, eol);
            const std::size_t colon = line.find(':');
            const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
            if (value.size() > httpserver::Exchange::kMaxFieldValue) long_fields.emplace_back(name, value);
            else out.insert(name, value);
        }
        if (body.bytes) out.body() = *body.bytes;
        co_return;
    }
    bool sent() const override { return sent_; }

    // Serves the request through `engine` to its end. A handler may wait on
    // an answer that completes on another thread (the HTTPS client's): the
    // context runs until the request's coroutine has ended.
    void ServeWith(const web::Engine& engine) {
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        boost::asio::co_spawn(io, engine.Serve(*this), [&](std::exception_ptr) { work.reset(); });
        io.run();
    }

    httpserver::Request req;
    httpserver::PreparedHead head;
    httpserver::Response out;
    std::vector<std::pair<std::string, std::string>> long_fields;
    std::shared_ptr<const std::string> shared;
    bool sent_ = false;
};

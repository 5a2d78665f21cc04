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

class FakeExchange : public httpserver::Exchange {
public:
    explicit FakeExchange(httpserver::Request r) : req(std::move(r)) {}
    const httpserver::Request& request() const override { return req; }
    boost::asio::ip::tcp::endpoint peer() const override {
        return {boost::asio::ip::make_address("::ffff:127.0.0.1"), 5000};
    }
    bool peer_known() const override { return true; }
    boost::asio::awaitable<void> Send(httpserver::Response& res) override {
        sent_ = true;
        out = res;
        co_return;
    }
    // Keeps the shared buffer itself, so a test can see that no copy was made.
    boost::asio::awaitable<void> SendShared(httpserver::SharedResponse& res) override {
        sent_ = true;
        shared = res.body().bytes;
        out = httpserver::Response{res.base()};
        if (shared) out.body() = *shared;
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
    httpserver::Response out;
    std::shared_ptr<const std::string> shared;
    bool sent_ = false;
};

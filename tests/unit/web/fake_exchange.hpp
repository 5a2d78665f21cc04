// One request handed to the engine without a socket, and the answer it got.
#pragma once

#include "http/server.hpp"
#include "web/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

    // Serves the request through `engine` to its end.
    void ServeWith(const web::Engine& engine) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, engine.Serve(*this), boost::asio::detached);
        io.run();
    }

    httpserver::Request req;
    httpserver::Response out;
    std::shared_ptr<const std::string> shared;
    bool sent_ = false;
};

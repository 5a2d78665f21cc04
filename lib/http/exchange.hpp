// The exchange the server hands its handler: one request on one connection,
// whose body it reads on demand (exchange.cpp) and whose answer it writes
// (send.cpp). Internal to the server.
#pragma once

#include "http/request_parser.hpp"
#include "http/server_impl.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace httpserver {

class ExchangeImpl final : public Exchange {
public:
    // `buf` holds what came after the head; `pinned` counts the bytes the
    // request's head holds besides (its buffer, its record).
    ExchangeImpl(Conn& c, ReadBuffer& buf, std::size_t pinned, RequestParser& parser,
                 const std::atomic<bool>& closing,
                 std::chrono::steady_clock::time_point write_deadline,
                 std::chrono::steady_clock::time_point read_deadline, bool expects_continue,
                 const tcp::endpoint& peer, bool peer_known)
        : c_(c), buf_(buf), pinned_(pinned), parser_(parser), req_(parser.get()), closing_(closing),
          deadline_(write_deadline), read_deadline_(read_deadline), peer_(peer), peer_known_(peer_known),
          expects_continue_(expects_continue) {}

    ~ExchangeImpl() override;

    const Request& request() const override { return req_; }
    tcp::endpoint peer() const override { return peer_; }
    bool peer_known() const override { return peer_known_; }
    bool sent() const override { return sent_; }
    bool keep_alive() const { return keep_ && !failed_ && !read_failed_; }
    bool failed() const { return failed_; }

    asio::awaitable<std::size_t> ReadBody(asio::mutable_buffer into) override;
    void Hold(std::ptrdiff_t bytes) override;

    // Reads and drops what is left of the body, when at most kDiscardLimit
    // remain: true when it ended, so the connection may carry another request.
    asio::awaitable<bool> DropRest();

    std::stop_token done() const override;

    using Exchange::Send;
    asio::awaitable<void> Send(const PreparedHead& head, const SharedBytes& body) override;

private:
    static bool has_content(unsigned status) { return status >= 200 && status != 204 && status != 304; }
    // No body goes out for HEAD, nor for a status that has no content.
    bool wants_body(unsigned status) const { return req_.method() != http::verb::head && has_content(status); }

    // Writes the head and the body: a body of 16 KiB or more that comes with
    // a file of the same bytes goes by sendfile(2) after the head; anything
    // else in one gathered write of both (for small bodies the copy costs
    // less than the extra calls of sendfile). A write past the deadline
    // fails as a time-out.
    asio::awaitable<void> deliver(std::string head, std::string_view body, int fd);
    // The head, then `size` bytes of the file `fd` by sendfile(2)
    // (sendfile.cpp).
    asio::awaitable<error_code> send_file(const std::string& head, int fd, std::size_t size);
    static void set_cork(int fd, bool on);

    // Reads more of the request into buf_, within the request's read time-out.
    asio::awaitable<error_code> fill();
    // False when what is left of the body cannot be read and dropped after
    // the answer: the connection must close then, and the answer says so.
    bool body_may_stay() const;
    // A body that cannot be read: the request is over for the connection,
    // and the handler sees why.
    [[noreturn]] void fail_read(error_code ec);

    // The peer's end of the connection, watched once the body has been read
    // whole: a readable socket with nothing to read means it closed (or a
    // reset); bytes to read mean the next request has begun, and the watch
    // ends. Touched on the connection's thread only, but for the stop source.
    struct PeerWatch {
        std::stop_source stop;
        bool armed = false;
    };

    void start_watch() const;
    static void arm_watch(std::shared_ptr<PeerWatch> w, tcp::socket* sock);
    void end_watch();

    // A write that failed: the connection ends, and the handler sees why.
    [[noreturn]] void fail(error_code ec);

    Conn& c_;
    ReadBuffer& buf_;
    std::size_t pinned_;
    RequestParser& parser_;
    const Request& req_;
    const std::atomic<bool>& closing_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point read_deadline_;
    tcp::endpoint peer_;
    bool peer_known_ = false;
    bool sent_ = false;
    bool keep_ = true;
    bool failed_ = false;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
    bool read_failed_ = false;
    error_code read_error_;
    std::string read_text_;
    mutable std::shared_ptr<PeerWatch> watch_;
    mutable bool watch_ended_ = false;
};

}  // namespace httpserver

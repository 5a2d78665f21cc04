// The HTTP server's limits and lifecycle, on 127.0.0.1 with short time-outs.
#include "http/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A blocking test client on a raw socket.
struct Client {
    int fd = -1;
    explicit Client(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads until `until` appears, the peer closes, or `limit` passes.
    // Sets closed when the peer closed.
    std::string read(std::chrono::milliseconds limit, bool& closed, std::string_view until = {}) {
        std::string out;
        closed = false;
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (::poll(&p, 1, ms < 1 ? 1 : ms) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            // Only the new bytes (and the overlap before them) can complete
            // `until`: scanning the whole answer each time is quadratic.
            std::size_t from = out.size() > until.size() ? out.size() - until.size() : 0;
            out.append(buf, static_cast<std::size_t>(n));
            if (!until.empty() && out.find(until, from) != std::string::npos) break;
        }
        return out;
    }
};

// Runs a server on 127.0.0.1:0 in a thread of its own.
struct Running {
    httpserver::Server srv;
    std::thread t;
    std::string result = "(serving)";  // what ListenAndServe returned
    std::atomic<bool> ended{false};

    Running(httpserver::ServerOptions o, httpserver::Handler h) : srv(std::move(o), std::move(h)) {
        t = std::thread([this] {
            result = srv.ListenAndServe();
            ended = true;
        });
        for (int i = 0; i < 500 && srv.port() == 0; ++i) std::this_thread::sleep_for(5ms);
    }
    ~Running() {
        if (!ended) {
            EXPECT_EQ(srv.Shutdown(Clock::now() + 5s), "");
        }
        t.join();
    }
};

httpserver::ServerOptions opts() {
    httpserver::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.threads = 2;
    return o;
}

namespace asio = boost::asio;

asio::awaitable<void> hello(httpserver::Exchange& ex) {
    httpserver::Response res{boost::beast::http::status::ok, 11};
    res.body() = "hello";
    auto send = ex.Send(res);
    co_await std::move(send);
}

// A handler that waits (without holding a thread) before answering.
httpserver::Handler slow(std::chrono::milliseconds d, std::atomic<int>* started = nullptr) {
    return [d, started](httpserver::Exchange& ex) -> asio::awaitable<void> {
        if (started) ++*started;
        auto exec = co_await asio::this_coro::executor;
        asio::steady_timer t(exec, d);
        auto wait = t.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        auto answer = hello(ex);
        co_await std::move(answer);
    };
}

}  // namespace

TEST(Server, AnswersAndKeepsAlive) {
    Running r(opts(), hello);
    ASSERT_NE(r.srv.port(), 0);
    Client c(r.srv.port());
    bool closed;
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.read(2s, closed, "hello");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Content-Length: 5\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Date: "), std::string::npos) << a;
    // Same connection, second request; then HTTP/1.0 without keep-alive closes.
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    a = c.read(2s, closed, "\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_EQ(a.find("hello"), std::string::npos) << "HEAD has no body: " << a;
    c.send("GET / HTTP/1.0\r\n\r\n");
    a = c.read(2s, closed);
    EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a;
    EXPECT_TRUE(closed);
}

// A memfd holding `bytes`, as a kept page's sealed copy is.
int file_with(const std::string& bytes) {
    int fd = ::memfd_create("server-test", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// One shared buffer sent by many answers, from memory ("/") or by sendfile
// from a file with the same bytes ("/file", larger than a socket buffer so
// that the sender waits): the same bytes each time, their length as
// Content-Length, no body for HEAD, and none (nor a length) for 304. A peer
// that goes away during a sendfile fails the Send with a broken connection.
TEST(Server, SendsASharedBuffer) {
    std::string text;
    for (int i = 0; text.size() < (6u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    auto page = std::make_shared<const std::string>(text + "end");
    const int fd = file_with(*page);
    // The failure text, written on a server thread, read by the test.
    struct Failure {
        std::mutex mu;
        std::string text;
        std::string get() {
            std::lock_guard lk(mu);
            return text;
        }
    };
    auto failure = std::make_shared<Failure>();
    Running r(opts(), [page, fd, failure](httpserver::Exchange& ex) -> asio::awaitable<void> {
        httpserver::SharedResponse res{boost::beast::http::status::ok, 11};
        std::string_view target = ex.request().target();
        if (target == "/304") res.result(boost::beast::http::status::not_modified);
        else res.body().bytes = page;
        if (target == "/file") res.body().fd = fd;
        try {
            auto send = ex.Send(res);
            co_await std::move(send);
        } catch (const std::exception& e) {
            std::lock_guard lk(failure->mu);
            failure->text = e.what();
            throw;
        }
    });
    const std::string length = "Content-Length: " + std::to_string(page->size()) + "\r\n";
    Client c(r.srv.port());
    bool closed;
    for (std::string target : {"/", "/file", "/", "/file"}) {
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string a = c.read(10s, closed, "\nend");
        auto head_end = a.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << a.substr(0, 200);
        EXPECT_NE(a.find(length), std::string::npos) << a.substr(0, 200);
        EXPECT_TRUE(a.substr(head_end + 4) == *page) << target << ": " << a.size() - head_end - 4 << " bytes";
    }
    c.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.read(2s, closed, "\r\n\r\n");
    EXPECT_NE(a.find(length), std::string::npos) << a;
    EXPECT_EQ(a.find("line 1"), std::string::npos) << a;
    c.send("GET /304 HTTP/1.1\r\nHost: x\r\n\r\n");
    a = c.read(2s, closed, "\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << a;
    EXPECT_EQ(a.find("Content-Length"), std::string::npos) << a;
    // The connection is still usable after the 304.
    c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    a = c.read(10s, closed, "\nend");
    EXPECT_NE(a.find(length), std::string::npos) << a.substr(0, 200);
    {
        Client gone(r.srv.port());
        gone.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
        gone.read(500ms, closed, "line 9");
    }
    for (int i = 0; i < 200 && failure->get().empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string why = failure->get();
    EXPECT_TRUE(why.find("broken pipe") != std::string::npos ||
                why.find("connection reset by peer") != std::string::npos)
        << why;
    ::close(fd);
}

TEST(Server, LimitsAndMalformedRequests) {
    auto o = opts();
    o.max_header_bytes = 4096;
    Running r(o, hello);
    struct Case {
        std::string request, status, body;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8200, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
        {"HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
        {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "missing required Host header"},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n",
         "505 HTTP Version Not Supported"},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
    };
    for (const auto& k : cases) {
        Client c(r.srv.port());
        c.send(k.request);
        bool closed;
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind(k.status, 0), 0u) << a;
        EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
        EXPECT_NE(a.substr(a.find("\r\n\r\n") + 4).find(k.body), std::string::npos) << a;
        EXPECT_TRUE(closed) << k.request.substr(0, 40);
    }
}

TEST(Server, ReadAndIdleTimeouts) {
    auto o = opts();
    o.read_timeout = 300ms;
    o.idle_timeout = 600ms;
    Running r(o, hello);
    bool closed;
    {   // Nothing sent: dropped at the read time-out.
        Client c(r.srv.port());
        auto t0 = Clock::now();
        std::string a = c.read(5s, closed);
        auto took = Clock::now() - t0;
        EXPECT_TRUE(closed);
        EXPECT_EQ(a, "");
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 2s);
    }
    {   // Half a head: the read time-out counts from the start of the request.
        Client c(r.srv.port());
        auto t0 = Clock::now();
        c.send("GET / HTTP/1.1\r\n");
        std::this_thread::sleep_for(150ms);
        c.send("Host: x\r\n");
        std::string a = c.read(5s, closed);
        auto took = Clock::now() - t0;
        EXPECT_TRUE(closed);
        EXPECT_EQ(a, "");
        EXPECT_LT(took, 2s);
    }
    // Kept alive after an answer, then closed at the idle time-out counted
    // from that answer.
    auto answered_then_idle = [&](Client& c) {
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string a = c.read(2s, closed, "hello");
        ASSERT_FALSE(closed);
        auto t0 = Clock::now();
        a = c.read(5s, closed);
        auto took = Clock::now() - t0;
        EXPECT_TRUE(closed);
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 3s);
    };
    {
        Client c(r.srv.port());
        answered_then_idle(c);
    }
    {   // Each request moves the idle deadline: a request late in the idle
        // wait after another is followed by a whole idle time-out of its own.
        Client c(r.srv.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        c.read(2s, closed, "hello");
        ASSERT_FALSE(closed);
        std::this_thread::sleep_for(400ms);
        answered_then_idle(c);
    }
}

TEST(Server, WriteTimeoutFailsTheSend) {
    auto o = opts();
    o.write_timeout = 200ms;
    std::atomic<bool> threw{false};
    Running r(o, [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        auto exec = co_await asio::this_coro::executor;
        asio::steady_timer t(exec, 400ms);
        auto wait = t.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        httpserver::Response res{boost::beast::http::status::ok, 11};
        res.body() = "late";
        try {
            auto send = ex.Send(res);
            co_await std::move(send);
        } catch (const boost::system::system_error&) {
            threw = true;
        }
    });
    Client c(r.srv.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed;
    std::string a = c.read(3s, closed);
    EXPECT_TRUE(threw);
    EXPECT_TRUE(closed);
    EXPECT_EQ(a, "");
}

// A client that stops reading in the middle of a large body: the write that
// waits for it ends at the write time-out, in the gathered write and in
// sendfile alike, and the connection closes.
TEST(Server, WriteTimeoutEndsAWriteThatWaits) {
    auto o = opts();
    o.write_timeout = 300ms;
    auto page = std::make_shared<const std::string>(std::string(16u << 20, 'x'));
    const int fd = file_with(*page);
    std::mutex mu;
    std::vector<std::string> failures;
    Running r(o, [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        httpserver::SharedBytes body{page, ex.request().target() == "/file" ? fd : -1};
        try {
            auto send = ex.Send(httpserver::PreparedHead{200, "200 OK\r\n"}, body);
            co_await std::move(send);
        } catch (const boost::system::system_error& e) {
            std::lock_guard lk(mu);
            failures.push_back(e.what());
            throw;
        }
    });
    testing::internal::CaptureStderr();
    for (const std::string target : {"/", "/file"}) {
        Client c(r.srv.port());
        const int small = 4096;
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto t0 = Clock::now();
        bool failed = false;
        while (!failed && Clock::now() - t0 < 10s) {
            std::this_thread::sleep_for(20ms);
            std::lock_guard lk(mu);
            failed = !failures.empty();
        }
        ASSERT_TRUE(failed) << target << ": the write did not end";
        EXPECT_LT(Clock::now() - t0, 5s) << target;
        std::lock_guard lk(mu);
        EXPECT_NE(failures.back().find(": write: i/o timeout"), std::string::npos) << failures.back();
        failures.clear();
    }
    testing::internal::GetCapturedStderr();
    ::close(fd);
}

TEST(Server, ShutdownWaitsForBusyRequest) {
    std::atomic<int> started{0};
    Running r(opts(), slow(400ms, &started));
    Client idle(r.srv.port());  // an idle connection is closed at once
    Client busy(r.srv.port());
    busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    while (started == 0) std::this_thread::sleep_for(5ms);
    auto t0 = Clock::now();
    std::string err = r.srv.Shutdown(Clock::now() + 5s);
    EXPECT_EQ(err, "");
    EXPECT_GE(Clock::now() - t0, 300ms);
    bool closed;
    std::string a = busy.read(2s, closed);
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
    EXPECT_TRUE(closed);
    idle.read(1s, closed);
    EXPECT_TRUE(closed);
    r.t.join();
    r.ended = true;
    EXPECT_EQ(r.result, "");
    // Listening again after shutdown ends at once, as after a shutdown.
    EXPECT_EQ(r.srv.ListenAndServe(), "");
    r.t = std::thread([] {});
}

TEST(Server, ShutdownMissesItsDeadline) {
    std::atomic<int> started{0};
    auto r = std::make_unique<Running>(opts(), slow(1500ms, &started));
    Client busy(r->srv.port());
    busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    while (started == 0) std::this_thread::sleep_for(5ms);
    auto t0 = Clock::now();
    EXPECT_EQ(r->srv.Shutdown(Clock::now() + 200ms), "context deadline exceeded");
    EXPECT_LT(Clock::now() - t0, 1s);
    // The listener is gone at once.
    r->t.join();
    r->ended = true;
    EXPECT_EQ(r->result, "");
    r->t = std::thread([] {});
}

TEST(Server, ShutdownBeforeListening) {
    httpserver::Server srv(opts(), hello);
    EXPECT_EQ(srv.Shutdown(Clock::now() + 1s), "");
    EXPECT_EQ(srv.ListenAndServe(), "");
}

TEST(Server, TakenPortIsAnError) {
    Running r(opts(), hello);
    auto o = opts();
    o.address = "127.0.0.1:" + std::to_string(r.srv.port());
    httpserver::Server second(o, hello);
    const std::string err = second.ListenAndServe();
    EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
}

TEST(Server, SemicolonInQueryIsLogged) {
    Running r(opts(), hello);
    testing::internal::CaptureStderr();
    {
        Client c(r.srv.port());
        bool closed;
        c.send("GET /?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
        c.read(2s, closed, "hello");
        c.send("GET /?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
        c.read(2s, closed, "hello");
        std::this_thread::sleep_for(100ms);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = err.find("semicolon", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 1u) << err;
}

TEST(Server, EveryAddressListensOnBothFamilies) {
    auto o = opts();
    o.address = ":0";
    Running r(o, hello);
    ASSERT_NE(r.srv.port(), 0);
    Client c(r.srv.port());  // IPv4 reaches the dual-stack socket
    bool closed;
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read(2s, closed, "hello").find("hello"), std::string::npos);
}

TEST(Server, AcceptErrorsAreLoggedAndRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks need free descriptors (they test memory
    // through a pipe) and misreport once the process has none left.
    GTEST_SKIP() << "needs a process without sanitizers";
#endif
    Running r(opts(), hello);
    testing::internal::CaptureStderr();
    int open_fds = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) open_fds = fd + 1;
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(open_fds + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Fill every free descriptor below the limit, then free three: clients
    // and accepted sockets share them, so the server runs out. The first
    // accept lands on the pool's second context, which must already have
    // what it needs to run; the second client's accept finds none left.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 3 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(r.srv.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    std::size_t made = fds.size();
    for (int fd : fds) ::close(fd);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    std::this_thread::sleep_for(1200ms);  // the longest pause between retries is 1 s
    {
        Client c(r.srv.port());
        bool closed;
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c.read(3s, closed, "hello").find("hello"), std::string::npos);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("http: accept error: too many open files; retrying in"), std::string::npos)
        << err << " clients: " << made << " fds: " << open_fds;
}

// A handler that reads the whole body in pieces of `piece` bytes and answers
// "got:" and what it read, or "failed:" and why reading failed.
httpserver::Handler echo_body(std::size_t piece = 2) {
    return [piece](httpserver::Exchange& ex) -> asio::awaitable<void> {
        std::string got = "got:";
        std::string chunk(piece, '\0');
        try {
            for (;;) {
                auto read = ex.ReadBody(asio::buffer(chunk));
                std::size_t n = co_await std::move(read);
                if (n == 0) break;
                got.append(chunk, 0, n);
            }
        } catch (const std::exception& e) {
            got = std::string("failed:") + e.what();
        }
        httpserver::Response res{boost::beast::http::status::ok, 11};
        res.body() = got;
        auto send = ex.Send(res);
        co_await std::move(send);
    };
}

TEST(Server, RequestBodiesAndContinue) {
    Running r(opts(), echo_body());
    bool closed;
    {   // Content-Length body, then a chunked one on the same connection.
        Client c(r.srv.port());
        c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
        EXPECT_NE(c.read(2s, closed, "got:abcde").find("got:abcde"), std::string::npos);
        c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2;x=1\r\nuv\r\n0\r\n\r\n");
        EXPECT_NE(c.read(2s, closed, "got:xyzuv").find("got:xyzuv"), std::string::npos);
        EXPECT_FALSE(closed);
    }
    {   // "Expect: 100-continue" gets the interim answer when the handler reads.
        Client c(r.srv.port());
        c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
        std::string a = c.read(2s, closed, "\r\n\r\n");
        EXPECT_EQ(a, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("123");
        EXPECT_NE(c.read(2s, closed, "got:123").find("got:123"), std::string::npos);
    }
    {   // Malformed chunked framing and a body cut short fail the read, and
        // the connection closes after the answer.
        const std::string cases[] = {"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                                     "Content-Length: 10\r\n\r\nabc"};
        for (const auto& k : cases) {
            Client c(r.srv.port());
            c.send("POST / HTTP/1.1\r\nHost: x\r\n" + k);
            if (k.find("abc") != std::string::npos) ::shutdown(c.fd, SHUT_WR);
            std::string a = c.read(3s, closed);
            EXPECT_NE(a.find("failed:"), std::string::npos) << a;
            EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
            EXPECT_TRUE(closed) << a;
        }
    }
}

// A body the handler leaves unread: answered at once; up to 256 KiB of it
// is dropped after the answer and the connection carries on, a longer one
// (declared or chunked) closes it after the answer.
TEST(Server, UnreadBodies) {
    Running r(opts(), hello);
    const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // kept: the connection carries the next request; else it closes, and
    // says so in the answer when the length was known.
    struct Case {
        std::string request;
        bool kept, said;
    } cases[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'a'), true, false},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(0x40000, 'a') +
             "\r\n0\r\n\r\n",
         true, false},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'a'), false, true},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" + std::string(0x50000, 'a') +
             "\r\n0\r\n\r\n",
         false, false},
        // The client waits for "100 Continue", which never comes.
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", false, true},
    };
    for (const auto& k : cases) {
        Client c(r.srv.port());
        c.send(k.request + next);
        bool closed;
        std::string a = c.read(1500ms, closed);
        const auto answers = [&] {
            int n = 0;
            for (auto p = a.find("\r\n\r\nhello"); p != std::string::npos; p = a.find("\r\n\r\nhello", p + 1)) ++n;
            return n;
        }();
        EXPECT_EQ(a.find("100 Continue"), std::string::npos) << a;
        EXPECT_EQ(answers, k.kept ? 2 : 1) << a.substr(0, 300);
        EXPECT_EQ(closed, !k.kept) << a.substr(0, 300);
        EXPECT_EQ(a.find("Connection: close\r\n") != std::string::npos, k.said) << a.substr(0, 300);
    }
    {   // A declared body that never comes does not hold up the answer.
        Client c(r.srv.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n");
        bool closed;
        const auto start = Clock::now();
        EXPECT_NE(c.read(3s, closed, "hello").find("hello"), std::string::npos);
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

// Heads the server takes as Go's does, and what it answers itself.
TEST(Server, HeadsAsGoTakesThem) {
    std::atomic<int> handled{0};
    Running r(opts(), [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        ++handled;
        auto answer = hello(ex);
        co_await std::move(answer);
    });
    struct Case {
        std::string request, starts;
        bool closed;
    } cases[] = {
        {"GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET / HTTP/1.5\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET / HTTP/1.1\rHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n",
         true},
        {"GET / HTTP/1.0\r\nExpect: foo\r\nContent-Length: 1\r\n\r\na", "HTTP/1.0 417 Expectation Failed\r\n", true},
    };
    for (const auto& k : cases) {
        Client c(r.srv.port());
        c.send(k.request);
        bool closed;
        std::string a = c.read(k.closed ? 3s : 1s, closed, k.closed ? "" : "hello");
        EXPECT_EQ(a.rfind(k.starts, 0), 0u) << k.request << " -> " << a;
        EXPECT_EQ(closed, k.closed) << k.request << " -> " << a;
    }
    const int before = handled;
    Client c(r.srv.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed;
    std::string a = c.read(1s, closed, "\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: ", 0), 0u) << a;
    EXPECT_EQ(a.find("Content-Type"), std::string::npos) << a;
    EXPECT_EQ(handled, before);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read(1s, closed, "hello").find("hello"), std::string::npos);
}

// done() is stopped when the peer closes while the handler runs, and only
// then; open_connections() counts the connections open.
TEST(Server, DoneWhenThePeerCloses) {
    std::atomic<int> stopped{0}, finished{0};
    Running r(opts(), [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        std::stop_token done = ex.done();
        auto exec = co_await asio::this_coro::executor;
        for (int i = 0; i < 100 && !done.stop_requested(); ++i) {
            asio::steady_timer t(exec, 10ms);
            auto wait = t.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        }
        if (done.stop_requested()) ++stopped;
        ++finished;
        auto answer = hello(ex);
        co_await std::move(answer);
    });
    {
        Client a(r.srv.port()), b(r.srv.port());
        for (int i = 0; i < 200 && r.srv.open_connections() < 2; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(r.srv.open_connections(), 2u);
        a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(50ms);
        ::close(a.fd);
        a.fd = -1;
        for (int i = 0; i < 200 && finished < 1; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(stopped, 1);
        // A peer that stays gets its answer; its token is never stopped.
        b.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed;
        EXPECT_NE(b.read(3s, closed, "hello").find("hello"), std::string::npos);
        EXPECT_EQ(stopped, 1);
    }
    for (int i = 0; i < 200 && r.srv.open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.srv.open_connections(), 0u);
}

// A peer whose FIN came with its request (or before the handler asked) has
// done() stopped at the handler's first look, before any work starts.
TEST(Server, DoneAtOnceWhenThePeerClosedFirst) {
    std::atomic<int> finished{0}, stoppedAtOnce{0};
    Running r(opts(), [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        auto exec = co_await asio::this_coro::executor;
        asio::steady_timer t(exec, 100ms);  // the FIN is in by then
        auto wait = t.async_wait(asio::use_awaitable);
        co_await std::move(wait);
        if (ex.done().stop_requested()) ++stoppedAtOnce;
        ++finished;
        auto answer = hello(ex);
        co_await std::move(answer);
    });
    Client a(r.srv.port());
    a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ::shutdown(a.fd, SHUT_WR);
    for (int i = 0; i < 400 && finished < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(stoppedAtOnce, 1);
}

// Past the budget of request bytes held at once: 503 with Retry-After, and
// the server serves again once the bytes are given back.
TEST(Server, HeldBytesBudget) {
    auto o = opts();
    o.max_held_bytes = 200'000;
    Running r(o, echo_body(1 << 20));
    const std::string big_head = "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(60'000, 'a') + "\r\n";
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 6; ++i) {  // heads that never end hold their buffers
        holders.push_back(std::make_unique<Client>(r.srv.port()));
        holders.back()->send(big_head);
    }
    std::this_thread::sleep_for(200ms);
    {
        Client c(r.srv.port());
        c.send(big_head + "\r\n");
        bool closed;
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << a.substr(0, 100);
        EXPECT_NE(a.find("Retry-After: 1\r\n"), std::string::npos) << a.substr(0, 100);
    }
    holders.clear();
    std::this_thread::sleep_for(200ms);
    Client c(r.srv.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    bool closed;
    EXPECT_NE(c.read(3s, closed, "got:abc").find("got:abc"), std::string::npos);
}

TEST(Server, DestroyedWhileServing) {
    auto srv = std::make_unique<httpserver::Server>(opts(), hello);
    std::string res = "(serving)";
    std::thread t([&] { res = srv->ListenAndServe(); });
    for (int i = 0; i < 500 && srv->port() == 0; ++i) std::this_thread::sleep_for(5ms);
    srv.reset();
    t.join();
    EXPECT_EQ(res, "");
}

// A handler that reads the body in 1 KiB pieces and then answers with what
// the request's record says: its target, how many fields it has, and the
// size and first and last byte of each field named X-A or Cookie. The record
// is read once before the body and once after: reading the body must not
// move the head's bytes the record views.
asio::awaitable<void> describe(httpserver::Exchange& ex) {
    const auto summary = [&ex] {
        const httpserver::Request& req = ex.request();
        std::string out(req.target());
        out.append(" fields=").append(std::to_string(req.fields().size()));
        for (const auto& f : req.fields()) {
            if (f.name != "X-A" && f.name != "Cookie" && f.name.size() <= 1000) continue;
            out.append(" ").append(std::to_string(f.name.size())).append(":");
            out.append(std::to_string(f.value.size())).append(":");
            if (!f.value.empty()) out.append({f.value.front(), f.value.back()});
        }
        return out;
    };
    const std::string before = summary();
    std::size_t body = 0;
    std::string piece(1024, '\0');
    for (;;) {
        auto read = ex.ReadBody(asio::buffer(piece));
        const std::size_t n = co_await std::move(read);
        if (n == 0) break;
        body += n;
    }
    httpserver::Response res{boost::beast::http::status::ok, 11};
    res.body() = before + " body=" + std::to_string(body) + (summary() == before ? " same" : " moved") + ".";
    auto send = ex.Send(res);
    co_await std::move(send);
}

// A field may be as long as the head allows (1 MiB + 4 KiB in all), and a
// head may hold as many fields as fit; past the head's limit the answer is
// 431 and the connection closes. The record's views stay valid while a body
// that came with the head, and more of it after, is read; a pipelined
// request behind the body is served on the same connection.
TEST(Server, LongFieldsAndManyFieldsWithinTheHeadLimit) {
    Running r(opts(), describe);
    const std::size_t limit = (1u << 20) + 4096;
    const std::string start = "GET /t HTTP/1.1\r\nHost: x\r\nX-A: ";
    const auto one_field = [&](std::size_t head_size) {
        return start + "<" + std::string(head_size - start.size() - 6, 'a') + ">\r\n\r\n";
    };
    std::string small_fields;
    for (int i = 0; i < 100'000; ++i) small_fields += "A: 1\r\n";
    struct Case {
        std::string what, request, answer;
    } cases[] = {
        {"a 100 KB cookie", "GET /t HTTP/1.1\r\nHost: x\r\nCookie: <" + std::string(100'000, 'c') + ">\r\n\r\n",
         "/t fields=2 6:100002:<> body=0 same."},
        {"a field of 70,000 bytes in its name",
         "GET /t HTTP/1.1\r\nHost: x\r\nX-" + std::string(70'000, 'n') + ": 1\r\n\r\n",
         "/t fields=2 70002:1:11 body=0 same."},
        {"one field filling the head to its limit", one_field(limit),
         "/t fields=2 3:" + std::to_string(limit - start.size() - 4) + ":<> body=0 same."},
        {"100,000 small fields", "GET /t HTTP/1.1\r\nHost: x\r\n" + small_fields + "\r\n",
         "/t fields=100001 body=0 same."},
        {"a folded value (copied)", "GET /t HTTP/1.1\r\nHost: x\r\nX-A: <a\r\n b>\r\n\r\n",
         "/t fields=2 3:5:<> body=0 same."},
        {"a value with blanks around it", "GET /t HTTP/1.1\r\nHost: x\r\nX-A: \t <v> \t\r\n\r\n",
         "/t fields=2 3:3:<> body=0 same."},
        {"a body behind the head, the record read before and after it",
         "POST /t HTTP/1.1\r\nHost: x\r\nX-A: <" + std::string(3000, 'a') +
             ">\r\nContent-Length: 300000\r\n\r\n" + std::string(300'000, 'b'),
         "/t fields=3 3:3002:<> body=300000 same."},
    };
    for (const auto& k : cases) {
        Client c(r.srv.port());
        c.send(k.request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed;
        std::string a = c.read(5s, closed, "/next fields=1 body=0 same.");
        EXPECT_NE(a.find(k.answer), std::string::npos) << k.what << " -> " << a.substr(0, 300);
        EXPECT_NE(a.find("/next fields=1 body=0 same."), std::string::npos) << k.what;
    }
    {   // One byte past the head's limit.
        Client c(r.srv.port());
        c.send(one_field(limit + 1));
        bool closed;
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << a.substr(0, 80);
        EXPECT_TRUE(closed);
    }
}

// A chunked trailer of up to 4 KiB is read and dropped, never added to the
// request; a longer one fails the body's read and the connection closes.
TEST(Server, ChunkedTrailers) {
    Running r(opts(), describe);
    const auto chunked = [](std::size_t trailer_value) {
        return "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-A: " +
               std::string(trailer_value, 't') + "\r\n\r\n";
    };
    {   // "X-A: " + value + CRLF, then the empty line: 4,096 bytes in all.
        Client c(r.srv.port());
        c.send(chunked(4096 - 9) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed;
        std::string a = c.read(3s, closed, "/next fields=1 body=0 same.");
        EXPECT_NE(a.find("/t fields=2 body=3 same."), std::string::npos) << a;
        EXPECT_NE(a.find("/next fields=1"), std::string::npos) << a;
    }
    for (std::size_t size : {4096u - 8u, 70'000u}) {
        Client c(r.srv.port());
        c.send(chunked(size));
        bool closed;
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << size << ": " << a.substr(0, 200);
        EXPECT_TRUE(closed) << size;
    }
}

// Framing the server refuses (RFC 9112): each on its own connection, closed
// after the answer, and nothing after the head is served as a request.
TEST(Server, StrictFraming) {
    Running r(opts(), hello);
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string request, status;
    } cases[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, "501 Not Implemented"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, "501 Not Implemented"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400 Bad Request"},  // refused by the parser already
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& k : cases) {
        Client c(r.srv.port());
        c.send(k.request);
        bool closed;
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 " + k.status + "\r\n", 0), 0u) << k.request << " -> " << a;
        EXPECT_EQ(a.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << a;
        EXPECT_TRUE(closed);
    }
    // Accepted forms: chunked in any letter case, an IPv6 literal with a port,
    // no Host on HTTP/1.0.
    for (std::string ok : {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
        Client c(r.srv.port());
        c.send(ok);
        bool closed;
        EXPECT_NE(c.read(3s, closed, "hello").find("hello"), std::string::npos) << ok;
    }
}

// The first request must be whole within the read time-out of the accept,
// even when its first byte comes late.
TEST(Server, FirstRequestTimedFromTheAccept) {
    auto o = opts();
    o.read_timeout = 500ms;
    Running r(o, hello);
    Client c(r.srv.port());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(300ms);
    c.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(300ms);
    c.send("Host: x\r\n\r\n");
    bool closed;
    std::string a = c.read(3s, closed);
    EXPECT_EQ(a, "");
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - t0, 1500ms);
}

// A handler that throws before answering gets the client a plain 500 and a
// log line; one that throws after answering just ends the connection.
TEST(Server, HandlerFailureBeforeAnswerIs500) {
    Running r(opts(), [](httpserver::Exchange& ex) -> asio::awaitable<void> {
        if (ex.request().target() == "/after") {
            auto sent = hello(ex);
            co_await std::move(sent);
        }
        throw std::length_error("field value too large");
    });
    testing::internal::CaptureStderr();
    bool closed;
    {
        Client c(r.srv.port());
        c.send("GET /before HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << a;
        EXPECT_TRUE(closed);
    }
    {
        Client c(r.srv.port());
        c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string a = c.read(3s, closed);
        EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
        EXPECT_EQ(a.find("500"), std::string::npos) << a;
        EXPECT_TRUE(closed);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(": field value too large"), std::string::npos) << err;
}

// A field longer than a Response's fields can hold goes out whole through
// PreparedHead::Add, with its CR and LF as spaces, before the fields the
// server adds; the body follows intact and the connection stays usable.
TEST(Server, LongFieldsGoOutWhole) {
    const std::string big(70'000, 'a');
    Running r(opts(), [&big](httpserver::Exchange& ex) -> asio::awaitable<void> {
        httpserver::Response res{boost::beast::http::status::found, 11};
        res.body() = "moved";
        httpserver::PreparedHead head = httpserver::PrepareHead(res);
        head.Add("Location", "/x?" + big + "\r\nX-Injected: 1");
        const httpserver::SharedBytes body = ex.request().target() == "/shared"
                                                 ? httpserver::SharedBytes{std::make_shared<const std::string>("moved")}
                                                 : httpserver::Borrowed(res.body());
        auto send = ex.Send(head, body);
        co_await std::move(send);
    });
    Client c(r.srv.port());
    bool closed;
    for (std::string target : {"/", "/shared", "/"}) {
        c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string a = c.read(5s, closed, "\r\n\r\nmoved");
        EXPECT_EQ(a.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << a.substr(0, 200);
        EXPECT_NE(a.find("\r\nLocation: /x?" + big + "  X-Injected: 1\r\nContent-Length: 5\r\nDate: "),
                  std::string::npos)
            << target << ": " << a.size() << " bytes";
        EXPECT_NE(a.find("\r\n\r\nmoved"), std::string::npos) << a.substr(0, 200);
        EXPECT_FALSE(closed);
    }
}

// Every answer's head: the handler's fields in their order, then what the
// server adds (Connection where keep-alive is not the version's default,
// Content-Length unless the status has none or the handler gave one, Date
// unless the handler gave one), for each version with and without
// keep-alive, HEAD, a 304, the handler's own Date and Connection, a field
// added to a prepared head; a prepared head and a Response write the same.
TEST(Server, AnswerHeadsAreTheHandlersFieldsThenTheServers) {
    namespace bhttp = boost::beast::http;
    auto page = std::make_shared<const std::string>("<p>kept</p>");
    auto fields = [](bhttp::response_header<>& h) {
        h.set(bhttp::field::vary, "Accept-Encoding");
        h.set(bhttp::field::content_type, "text/html");
    };
    bhttp::response_header<> ok, not_modified;
    ok.result(200);
    not_modified.result(304);
    fields(ok);
    fields(not_modified);
    const auto ok_head = httpserver::PrepareHead(ok), not_modified_head = httpserver::PrepareHead(not_modified);
    const std::string own_date = "Date: Sat, 01 Jan 2000 00:00:00 GMT\r\n";
    Running r(opts(), [&](httpserver::Exchange& ex) -> asio::awaitable<void> {
        std::string_view target = ex.request().target();
        const bool is_304 = target == "/304";
        const httpserver::SharedBytes body{is_304 ? nullptr : page, -1};
        if (target == "/response" || target == "/own") {
            httpserver::Response res{bhttp::status::ok, 11};
            fields(res);
            if (target == "/own") {
                res.set(bhttp::field::date, "Sat, 01 Jan 2000 00:00:00 GMT");
                res.set(bhttp::field::connection, "keep-alive, Close");
            }
            res.body() = *page;
            auto send = ex.Send(res);
            co_await std::move(send);
        } else {
            httpserver::PreparedHead head = is_304 ? not_modified_head : ok_head;
            if (target == "/add") head.Add("X-Added", "a\r\nb");
            auto send = ex.Send(head, body);
            co_await std::move(send);
        }
    });
    auto answer = [&](const std::string& request) {
        Client c(r.srv.port());
        c.send(request);
        bool closed;
        const bool body = request.find("304") == std::string::npos && !request.starts_with("HEAD");
        std::string a = c.read(2s, closed, body ? "kept</p>" : "\r\n\r\n");
        if (!closed) a += c.read(50ms, closed);  // a close that follows the answer
        if (auto date = a.find("Date: "); date != std::string::npos && a.find(own_date) == std::string::npos)
            a.replace(date, a.find("\r\n", date) - date, "Date: X");
        return a + (closed ? "[closed]" : "");
    };
    const std::string mine = "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n";
    const std::string length = "Content-Length: 11\r\n", date = "Date: X\r\n", kept = "\r\n<p>kept</p>";
    const struct {
        std::string request, want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + mine + length + date + kept},
        {"GET /response HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + mine + length + date + kept},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + mine + "Connection: close\r\n" + length + date + kept + "[closed]"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + mine + length + date + kept + "[closed]"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + mine + "Connection: keep-alive\r\n" + length + date + kept},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + mine + length + date + "\r\n"},
        {"GET /304 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n" + mine + date + "\r\n"},
        {"GET /own HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + mine + own_date + "Connection: close\r\n" + length + kept + "[closed]"},
        {"GET /add HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + mine + "X-Added: a  b\r\n" + length + date + kept},
    };
    for (const auto& k : cases) EXPECT_EQ(answer(k.request), k.want) << k.request;
}

// A body sent by sendfile that ends in a partial segment leaves at once: a
// socket corked for a large body is uncorked after its last byte (a cork
// left on would hold the tail for 200 ms).
TEST(Server, FileBodiesLeaveWhole) {
    const std::string body = std::string(100'000, 'x') + "#END#";
    const int fd = file_with(body);
    auto page = std::make_shared<const std::string>(body);
    Running r(opts(), [page, fd](httpserver::Exchange& ex) -> asio::awaitable<void> {
        httpserver::SharedResponse res{boost::beast::http::status::ok, 11};
        res.body().bytes = page;
        res.body().fd = fd;
        auto send = ex.Send(res);
        co_await std::move(send);
    });
    Client c(r.srv.port());
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed;
        std::string a = c.read(5s, closed, "#END#");
        ASSERT_NE(a.find("\r\n\r\n" + body), std::string::npos) << i << ": " << a.size() << " bytes";
    }
    EXPECT_LT(Clock::now() - t0, 2s) << "20 answers";
    ::close(fd);
}

namespace {

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += !e.path().empty();
    return n;
}

// Polls `ok` until it holds or `limit` passes.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 5s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (ok()) return true;
    return ok();
}

}  // namespace

// Bursts of kept-alive connections on both pool threads, closed while other
// clients keep connecting: each drained thread is replaced, every request is
// answered, and the process is left with the threads and descriptors it had.
TEST(Server, ThreadsThatHeldABurstAreReplaced) {
    auto o = opts();
    o.recycle_after = 8;
    Running r(o, slow(2ms));
    const unsigned short port = r.srv.port();
    auto ask = [port](Client& c) {
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed;
        return c.read(2s, closed, "hello").find("hello") != std::string::npos;
    };
    {   // once served, the pool runs; once closed, the server's socket goes
        Client warm(port);
        warm.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        bool closed;
        warm.read(2s, closed);
        ASSERT_TRUE(closed);
    }
    std::this_thread::sleep_for(200ms);
    const std::size_t fds = entries("/proc/self/fd"), tasks = entries("/proc/self/task");

    std::atomic<bool> stop{false};
    std::atomic<int> asked{0}, failed{0};
    std::thread steady([&] {  // one request per connection, throughout
        while (!stop) {
            Client c(port);
            ++asked;
            if (!ask(c)) ++failed;
        }
    });
    for (std::size_t round = 1; round <= 3; ++round) {
        std::vector<std::unique_ptr<Client>> burst;
        for (int i = 0; i < 40; ++i) burst.push_back(std::make_unique<Client>(port));
        for (auto& c : burst) EXPECT_TRUE(ask(*c));
        const std::size_t before = r.srv.threads_replaced();
        burst.clear();
        EXPECT_TRUE(eventually([&] { return r.srv.threads_replaced() >= before + 2; }))
            << "round " << round << ": " << r.srv.threads_replaced() << " replaced";
    }
    stop = true;
    steady.join();
    EXPECT_EQ(failed, 0) << "of " << asked;
    EXPECT_GT(asked, 0);
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") == fds && entries("/proc/self/task") == tasks; }))
        << entries("/proc/self/fd") << " descriptors (" << fds << " before), "
        << entries("/proc/self/task") << " threads (" << tasks << " before)";
    Client after(port);
    EXPECT_TRUE(ask(after));
}

// Pool threads poll for a while after their work before they sleep: a long
// poll time makes a thread that never stopped polling plain to see in the
// process's CPU time while every connection waits. Requests are answered
// the same with and without polling.
TEST(Server, PollingThreadsSleepWhenIdle) {
    auto cpu_time = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    for (auto poll : {std::chrono::microseconds(0), std::chrono::microseconds(5'000)}) {
        auto o = opts();
        o.poll_before_sleep = poll;
        Running r(o, hello);
        Client kept(r.srv.port());
        for (int i = 0; i < 50; ++i) {
            kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            bool closed;
            ASSERT_NE(kept.read(2s, closed, "hello").find("hello"), std::string::npos) << i;
        }
        std::this_thread::sleep_for(50ms);  // the last poll runs out
        const auto before = cpu_time();
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(cpu_time() - before, 100ms) << "poll " << poll.count() << " us";
    }
}

// The pool starts with one thread, adds one for a connection that comes
// while every thread has one (up to `threads`), and ends those that stay
// idle for retire_idle; requests are answered throughout.
TEST(Server, ThePoolGrowsWithConnectionsAndShrinksWhenIdle) {
    auto tasks = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    auto o = opts();
    o.threads = 3;
    o.retire_idle = 300ms;
    Running r(o, slow(300ms));
    std::this_thread::sleep_for(100ms);
    const std::size_t idle = tasks();
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<Client>(r.srv.port()));
            clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(tasks(), idle + 2);  // three pool threads, no more
        for (auto& c : clients) {
            bool closed;
            EXPECT_NE(c->read(3s, closed, "hello").find("hello"), std::string::npos);
        }
    }
    for (int i = 0; i < 200 && tasks() > idle; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tasks(), idle);
    Client c(r.srv.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed;
    EXPECT_NE(c.read(3s, closed, "hello").find("hello"), std::string::npos);
}

/*
 * Checks that a site can be replaced under a running server while each client sees only whole
 * sites that never go back in time, and that readiness, reloads and healing follow the state of
 * the current site. A minimal site answers one fixed text, and a small client fetches that text
 * repeatedly over one connection. The switch test sets clients against a replacing thread, while
 * the Operations tests need no server and share a SiteSwitch with the object under test.
 */
#include "internal/infrastructure/app/Operations.hpp"

#include "../loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using quorvane::app::Operations;
using quorvane::app::Site;
using quorvane::app::SiteSwitch;

// The pokemon count is what readiness and the catalogue metric reflect, so passing 0 gives a site
// that counts as empty. The text is captured by value because the route runs after this function
// has returned.
std::shared_ptr<const Site> site_saying(const std::string& text, std::size_t pokemon = 1) {
    auto engine = std::make_shared<web::Engine>(web::EngineOptions{0});
    engine->GET("/", [text](web::Context& c) -> boost::asio::awaitable<void> {
        auto send = c.Data(200, "text/plain", text);
        co_await std::move(send);
    });
    return std::make_shared<const Site>(Site{engine, nullptr, pokemon});
}

// GET / on a kept-alive connection, `n` times: the bodies.
std::vector<std::string> bodies(unsigned short port, int n) {
    // On a failed connection, send or receive the list comes back shorter than `n`, so callers
    // must not take its size for granted.
    std::vector<std::string> out;
    const int fd = ConnectLoopback(port);
    if (fd < 0) return out;
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string buf;
    for (int i = 0; i < n; ++i) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        // Each answer: a head with Content-Length, then that many bytes.
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            char chunk[4096];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return out;
            buf.append(chunk, static_cast<std::size_t>(got));
        }
        // The buffer starts at the current head because earlier answers have been erased, so the
        // first match belongs to this answer. The 16 is the length of "Content-Length: ", and
        // stoul stops at the carriage return after the digits.
        const std::size_t cl = buf.find("Content-Length: ");
        const std::size_t len = std::stoul(buf.substr(cl + 16));
        while (buf.size() < head_end + 4 + len) {
            char chunk[4096];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return out;
            buf.append(chunk, static_cast<std::size_t>(got));
        }
        out.push_back(buf.substr(head_end + 4, len));
        // Only this answer is removed; bytes received beyond it stay for the next turn.
        buf.erase(0, head_end + 4 + len);
    }
    ::close(fd);
    return out;
}

TEST(SiteSwitch, RequestsSeeOneWholeSiteWhileItIsReplaced) {
    auto sw = std::make_shared<SiteSwitch>(site_saying("site 0"));
    httpserver::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.threads = 3;
    httpserver::Server server(opts, sw->AsHandler());
    std::thread serving([&] { EXPECT_EQ(server.ListenAndServe(), ""); });
    while (server.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    constexpr int kSites = 50;
    std::atomic<bool> done{false};
    std::thread replacing([&] {
        // The numbers only grow, from site 0 at construction to site 49, which is what lets
        // clients detect a step backwards.
        for (int i = 1; i < kSites; ++i) {
            sw->Replace(site_saying("site " + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    std::vector<std::thread> clients;
    std::atomic<int> answers{0}, wrong{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            // Kept outside the loop so that the order is also checked across the client's
            // successive connections.
            int last = -1;
            while (!done) {
                for (const std::string& b : bodies(server.port(), 20)) {
                    ++answers;
                    // A request gets a site at least as new as the one the
                    // request before it got.
                    int n = b.rfind("site ", 0) == 0 ? std::stoi(b.substr(5)) : -1;
                    // A body that is not a site text parses as -1 and counts as wrong. After site
                    // 7, another 7 or a 9 is fine and a 6 is wrong.
                    if (n < 0 || n < last) ++wrong;
                    last = std::max(last, n);
                }
            }
        });
    }
    // Joined first because this thread sets done, without which the clients never leave their
    // loops.
    replacing.join();
    for (auto& t : clients) t.join();
    // Without this check the test would also pass if no client had received an answer.
    EXPECT_GT(answers.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Once replaced, every new request gets the last site.
    for (const std::string& b : bodies(server.port(), 5)) EXPECT_EQ(b, "site " + std::to_string(kSites - 1));
    // Shutdown has to precede the join, which waits for ListenAndServe to return.
    EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)), "");
    serving.join();
}

TEST(Operations, ReadinessFollowsTheLifecycle) {
    auto sw = std::make_shared<SiteSwitch>(site_saying("x", 0));
    Operations ops(sw);
    EXPECT_EQ(ops.NotReady(), "starting: fetching the catalogue");
    ops.SetAssembled();
    EXPECT_EQ(ops.NotReady(), "starting: port 8080 is not listening yet");
    ops.SetListening();
    EXPECT_EQ(ops.NotReady(), "the catalogue is empty; it is being fetched again");
    // No call on ops is needed here: it looks at the switch's current site, so the replacement
    // alone makes it ready.
    sw->Replace(site_saying("y", 3));
    EXPECT_EQ(ops.NotReady(), "");
    ops.SetShuttingDown();
    EXPECT_EQ(ops.NotReady(), "shutting down");
}

TEST(Operations, HealingPausesDoubleUpToFiveMinutes) {
    using ms = std::chrono::milliseconds;
    std::vector<long> seen;
    ms pause{0};
    // Each result is fed back in: zero gives the first second, then the pause doubles. After
    // 256000 ms doubling would give 512000, which is cut to 300000, and the last value shows that
    // the limit holds.
    for (int i = 0; i < 11; ++i) seen.push_back((pause = Operations::NextPause(pause)).count());
    EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}));
}

TEST(Operations, ReloadsOnEachRequestAndHealsOnce) {
    auto sw = std::make_shared<SiteSwitch>(site_saying("x", 0));
    Operations ops(sw);
    std::atomic<int> reloads{0}, refetches{0};
    ops.RequestReload();  // asked for before Start: runs once started
    ops.Start(
        [&] { return ++reloads == 1 ? std::string("no templates") : std::string(); },
        [&] {
            ++refetches;
            sw->Replace(site_saying("healed", 9));
            return std::string();
        },
        true);
    auto wait_for = [](auto pred) {
        // Polls for up to 500 × 10 ms, about five seconds, which leaves room for the one-second
        // healing pause.
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    ASSERT_TRUE(wait_for([&] { return reloads == 1; }));
    ops.RequestReload();
    ASSERT_TRUE(wait_for([&] { return reloads == 2; }));
    // The first pause is 1 s; one successful re-fetch ends the healing.
    ASSERT_TRUE(wait_for([&] { return refetches == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(refetches.load(), 1);
    admin::Exposition out;
    ops.WriteMetrics(out);
    EXPECT_NE(out.Text().find("\nquorvane_reloads_total{outcome=\"ok\"} 1\n"), std::string::npos);
    EXPECT_NE(out.Text().find("\nquorvane_reloads_total{outcome=\"error\"} 1\n"), std::string::npos);
    EXPECT_NE(out.Text().find("\nquorvane_catalogue_pokemon 9\n"), std::string::npos);
    // With nothing to do the thread is gone; a request starts another.
    ops.RequestReload();
    ASSERT_TRUE(wait_for([&] { return reloads == 3; }));
    // The callbacks refer to the counters, which are declared after ops and so destroyed before
    // it. Stopping here ends their use while the counters still exist.
    ops.Stop();
}

}  // namespace

/*
 * Checks the operations side of a server: the metrics text format, the parsing of a process stat
 * line, the HTTP listener's health, readiness and metrics endpoints, and datagrams to a service
 * manager. The format and parsing tests work on values in memory, while the listener tests go
 * through real loopback sockets with the small request helpers. The notify test sets the
 * process-wide NOTIFY_SOCKET variable, so nothing else in the process may depend on that variable
 * while it runs.
 */
#include "admin/exposition.hpp"
#include "admin/listener.hpp"
#include "admin/notify.hpp"
#include "admin/process_stats.hpp"

#include "../loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

TEST(Exposition, CounterWithEscapedLabelsAndCumulativeHistogram) {
    admin::Exposition out;
    out.Family("t_total", "Things\\counted\nhere.", "counter");
    // The label value holds a quote, a backslash and a line feed, and each comes out as a
    // two-character escape. The help text above holds only a backslash and a line feed.
    out.Sample("t_total", {{"route", "/a\"b\\c\nd"}, {"code", "200"}}, std::uint64_t{7});
    out.Sample("t_total", {}, 0.5);
    const double bounds[] = {0.1, 1};
    const std::uint64_t counts[] = {2, 3, 4};  // the last: above every bound
    // The counts go in per bucket and come out as running totals: 2, then 2 + 3 = 5, then 5 + 4 =
    // 9 for +Inf. That last total has to agree with the count of 9 passed as the final argument;
    // 12.25 is the sum.
    out.Histogram("t_seconds", "Time.", {{"route", "/"}}, bounds, counts, 12.25, 9);
    EXPECT_EQ(out.Text(),
              "# HELP t_total Things\\\\counted\\nhere.\n"
              "# TYPE t_total counter\n"
              "t_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 7\n"
              "t_total 0.5\n"
              "# HELP t_seconds Time.\n"
              "# TYPE t_seconds histogram\n"
              "t_seconds_bucket{route=\"/\",le=\"0.1\"} 2\n"
              "t_seconds_bucket{route=\"/\",le=\"1\"} 5\n"
              "t_seconds_bucket{route=\"/\",le=\"+Inf\"} 9\n"
              "t_seconds_sum{route=\"/\"} 12.25\n"
              "t_seconds_count{route=\"/\"} 9\n");
}

TEST(Exposition, Values) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{0, "0"}, {-3, "-3"}, {1e15, "1000000000000000"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
                 {1e300, "1e+300"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}};
    // Comparing text rather than numbers lets NaN sit in the table, since NaN is unequal even to
    // itself.
    for (const Case& c : cases) EXPECT_EQ(admin::FormatValue(c.v), c.text) << c.text;
}

TEST(ProcessStats, StatLineWithBlanksAndParenthesesInTheName) {
    // Fields 14, 15 (utime, stime), 20 (threads) and 22 (start time).
    std::string line = "4242 (a) b (c)) S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 0 333 19 20\n";
    admin::StatFields f;
    // The name is "a) b (c)", so it ends at the last closing parenthesis of the line. Ending it at
    // the first one would shift every later field and give wrong ticks.
    ASSERT_TRUE(admin::ParseStat(line, f));
    EXPECT_EQ(f.utime_ticks, 111u);
    EXPECT_EQ(f.stime_ticks, 222u);
    EXPECT_EQ(f.threads, 17u);
    EXPECT_EQ(f.start_ticks, 333u);
    // This line ends at field 6, long before the start time in field 22, so the parse has to fail
    // instead of leaving fields unset.
    EXPECT_FALSE(admin::ParseStat("4242 (short) S 1 2 3", f));
    EXPECT_FALSE(admin::ParseStat("no name at all", f));
}

TEST(ProcessStats, ReadsThisProcess) {
    admin::ProcessStats p = admin::ReadProcessStats();
    ASSERT_TRUE(p.memory_valid && p.fds_valid && p.cpu_valid && p.start_valid);
    EXPECT_GT(p.resident_bytes, 1u << 20);
    EXPECT_GE(p.open_fds, 3u);
    const double now = static_cast<double>(::time(nullptr));
    // time() drops the fraction of a second, so a start time worked out more finely may lie
    // slightly ahead of it; the extra second allows for that.
    EXPECT_LE(p.start_time_seconds, now + 1);
    EXPECT_GT(p.start_time_seconds, now - 120);  // this test process started just now
}

// One request on a fresh connection: the whole answer as received.
std::string roundtrip(unsigned short port, const std::string& request) {
    const int fd = ConnectLoopback(port);
    // A failed connection comes back as text instead of failing the test, because the listener
    // test expects exactly this text once the listener is shut down.
    if (fd < 0) return "connect failed";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Reads until the peer closes, so the request has to ask for that; on a kept-alive connection
    // this loop would go on waiting. That is why get sends Connection: close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string get(unsigned short port, const std::string& method, const std::string& target) {
    return roundtrip(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The answer must contain the blank line that ends the head; the 4 skips its "\r\n\r\n". An answer
// without a body gives an empty string.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(Listener, EndpointsThroughASocket) {
    // The probes run while this thread waits in recv, hence on another thread, so both values are
    // atomic. They are declared before the listener and therefore outlive it.
    std::atomic<int> scrapes{0};
    std::atomic<bool> draining{false};
    admin::Probes probes;
    // An empty text means ready. Any other text turns /readyz into a 503 and becomes its body.
    probes.not_ready = [&] { return draining ? std::string("shutting down") : std::string(); };
    probes.metrics = [&](admin::Exposition& out) {
        out.Family("t_scrapes_total", "Scrapes.", "counter");
        // The counter goes up before it is written, so the first scrape shows 1 and the second,
        // the one inspected below, shows 2.
        out.Sample("t_scrapes_total", {}, static_cast<std::uint64_t>(++scrapes));
    };
    admin::Listener ops("127.0.0.1:0", probes);
    ASSERT_EQ(ops.Start(), "");
    const unsigned short port = ops.port();
    ASSERT_NE(port, 0);

    std::string a = get(port, "GET", "/healthz");
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(a), "ok");
    EXPECT_EQ(body_of(get(port, "GET", "/readyz?verbose")), "ready");
    draining = true;
    a = get(port, "GET", "/readyz");
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 503");
    EXPECT_EQ(body_of(a), "shutting down");

    get(port, "GET", "/metrics");
    a = get(port, "GET", "/metrics");
    EXPECT_NE(a.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << a;
    // The leading line feed ties the match to the start of a line, so the HELP and TYPE lines,
    // which also hold the name, cannot satisfy it.
    EXPECT_NE(a.find("\nt_scrapes_total 2\n"), std::string::npos) << a;
    // The probe above writes only t_scrapes_total, so the process figures are added by the
    // listener itself.
    EXPECT_NE(a.find("\nprocess_resident_memory_bytes "), std::string::npos);
    EXPECT_NE(a.find("\nprocess_start_time_seconds "), std::string::npos);

    a = get(port, "HEAD", "/healthz");
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(a), "");
    a = get(port, "POST", "/metrics");
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 405");
    EXPECT_NE(a.find("Allow: GET, HEAD\r\n"), std::string::npos);
    a = get(port, "GET", "/");
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(body_of(a), "404 page not found");
    EXPECT_EQ(ops.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)), "");
    EXPECT_EQ(get(port, "GET", "/healthz"), "connect failed");
}

TEST(Listener, AddressesThatCannotBeListenedOn) {
    // This listener stays alive to the end of the test and keeps its port occupied for the second
    // one.
    admin::Listener first("127.0.0.1:0", {});
    ASSERT_EQ(first.Start(), "");
    const std::string taken = "127.0.0.1:" + std::to_string(first.port());
    admin::Listener second(taken, {});
    EXPECT_EQ(second.Start(), "listen tcp " + taken + ": bind: address already in use");
    admin::Listener bad("no-port-here", {});
    EXPECT_EQ(bad.Start(), "listen tcp no-port-here: missing port in address");
}

// A datagram socket of the test's own stands in for the service manager.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        name_ = (abstract ? "@qv-notify-test-" : "/tmp/qv-notify-test-") + std::to_string(::getpid());
        std::memcpy(a.sun_path, name_.data(), name_.size());
        // The name carries '@' in the environment variable, but the kernel marks an abstract
        // address by a zero first byte, so only the copy in the address is changed.
        if (abstract) a.sun_path[0] = '\0';
        else ::unlink(name_.c_str());
        // An abstract name is exactly as long as the length says, so a counted terminator would
        // become part of it. With pid 4242 the abstract name takes 20 bytes, while the path takes
        // 24 plus its terminator.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        // With this receive timeout a datagram that never arrives makes Receive return an empty
        // string after two seconds instead of blocking for good.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    std::string Receive() {
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_;
    std::string name_;
};

TEST(Notify, DatagramsReachThePathAndTheAbstractSocket) {
    for (bool abstract : {false, true}) {
        // Each round's destructor clears NOTIFY_SOCKET, which the first check after the loop
        // depends on.
        NotifySocket manager(abstract);
        EXPECT_TRUE(admin::Notify("READY=1\nSTATUS=Serving"));
        EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Serving");
        EXPECT_TRUE(admin::Notify("STOPPING=1"));
        EXPECT_EQ(manager.Receive(), "STOPPING=1");
    }
    EXPECT_FALSE(admin::Notify("READY=1"));  // no NOTIFY_SOCKET
    ::setenv("NOTIFY_SOCKET", "relative/path", 1);
    // The value is set but starts with neither '/' nor '@', so it names no usable socket and the
    // call reports false.
    EXPECT_FALSE(admin::Notify("READY=1"));
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace

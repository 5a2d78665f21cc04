// The HTTPS client against the fake API (a child process on loopback).
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/fakeapi/fakeapi.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

FakeAPIProcess* api = nullptr;

struct FakeAPIEnv : ::testing::Environment {
    void SetUp() override {
        api = new FakeAPIProcess(QV_FAKEAPI_SCRIPT, QV_FAKEAPI_FIXTURES);
        setenv("SSL_CERT_FILE", api->ca.c_str(), 1);
        for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"})
            unsetenv(v);
        httpclient::SetOverallTimeout(30s);
    }
    void TearDown() override { delete api; }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new FakeAPIEnv);

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QV_FAKEAPI_FIXTURES) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t countRequests(const std::string& prefix) {
    size_t n = 0;
    for (auto& r : api->Requests())
        if (r.rfind(prefix, 0) == 0) ++n;
    return n;
}

struct TimeoutGuard {
    explicit TimeoutGuard(std::chrono::milliseconds t) { httpclient::SetOverallTimeout(t); }
    ~TimeoutGuard() { httpclient::SetOverallTimeout(30s); }
};

}  // namespace

TEST(HTTPClient, AnswersAreReadWholeWhateverTheStatus) {
    auto ok = httpclient::GetBlocking(api->URL("/details/pikachu.json"));
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.readError, "");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, fixture("details/pikachu.json"));

    auto nf = httpclient::GetBlocking(api->URL("/html404"));
    EXPECT_EQ(nf.error, "");
    EXPECT_EQ(nf.status, 404);
    EXPECT_NE(nf.body.find("<h1>404 Not Found</h1>"), std::string::npos);
}

TEST(HTTPClient, RedirectsAreFollowedForTenRequests) {
    auto nine = httpclient::GetBlocking(api->URL("/redirect/9/details/pikachu.json"));
    EXPECT_EQ(nine.error, "");
    EXPECT_EQ(nine.body, fixture("details/pikachu.json"));
    EXPECT_EQ(countRequests("/redirect/"), 9u);

    std::string url = api->URL("/redirect/10/details/bulbasaur.json");
    auto ten = httpclient::GetBlocking(url);
    EXPECT_EQ(ten.error, "Get \"" + url + "\": stopped after 10 redirects");
    EXPECT_EQ(ten.body, "");
    EXPECT_EQ(countRequests("/redirect/"), 19u);  // ten more, the last one unanswered
    EXPECT_EQ(countRequests("/details/bulbasaur.json"), 0u);

    url = api->URL("/loop");
    EXPECT_EQ(httpclient::GetBlocking(url).error, "Get \"" + url + "\": stopped after 10 redirects");

    // Redirects too are limited to http and https.
    url = api->URL("/to-ftp");
    EXPECT_EQ(httpclient::GetBlocking(url).error, "Get \"" + url + "\": unsupported protocol scheme \"ftp\"");
}

TEST(HTTPClient, ConnectionsAreReusedAcrossCalls) {
    auto first = httpclient::GetBlocking(api->URL("/whoami"));
    auto second = httpclient::GetBlocking(api->URL("/whoami"));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, second.body);  // the same client port: one connection
}

TEST(HTTPClient, NoAnswerGivesTheClientText) {
    struct Case {
        std::string url, cause;
    } cases[] = {
        {"", "unsupported protocol scheme \"\""},
        {"pokeapi.co/api/v2/pokemon", "unsupported protocol scheme \"\""},
        {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
        {"https://127.0.0.1:1/", "connection refused"},
        {api->URL("/close/details/pikachu.json"), "EOF"},
    };
    for (auto& c : cases) {
        auto r = httpclient::GetBlocking(c.url);
        EXPECT_EQ(r.error, "Get \"" + c.url + "\": " + c.cause);
        EXPECT_EQ(r.readError, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, "");
    }
}

TEST(HTTPClient, BrokenBodyKeepsTheBytesRead) {
    std::string whole = fixture("details/bulbasaur.json");
    auto r = httpclient::GetBlocking(api->URL("/reset/details/bulbasaur.json"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.readError, "connection reset by peer");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole.substr(0, whole.size() / 2));
}

TEST(HTTPClient, OverallTimeoutBoundsHeadAndBody) {
    TimeoutGuard t(800ms);
    auto t0 = std::chrono::steady_clock::now();
    std::string url = api->URL("/delay-head/4/details/pikachu.json");
    auto head = httpclient::GetBlocking(url);
    EXPECT_EQ(head.error,
              "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    std::string whole = fixture("details/pikachu.json");
    auto body = httpclient::GetBlocking(api->URL("/delay-body/4/details/pikachu.json"));
    EXPECT_EQ(body.error, "");
    EXPECT_EQ(body.readError,
              "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
    EXPECT_EQ(body.body, whole.substr(0, whole.size() / 2));

    // A chain of redirects counts as one exchange.
    url = api->URL("/redirect/3/delay-head/0.3/delay-head/0.3/delay-head/0.3/details/pikachu.json");
    EXPECT_NE(httpclient::GetBlocking(url).error.find("context deadline exceeded"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(HTTPClient, CertificatesAreCheckedAgainstTheConfiguredTrust) {
    std::string url = api->URL("/details/pikachu.json");
    std::string ca = api->ca;
    // A trust store without our CA: refused.
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    auto r = httpclient::GetBlocking(url);
    EXPECT_EQ(r.error.rfind("Get \"" + url + "\": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;

    // SSL_CERT_DIR: a hashed folder holding the CA.
    char dir[] = "/tmp/fetch-certdir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cmd = "cp '" + ca + "' '" + dir + "/'$(openssl x509 -hash -noout -in '" + ca + "').0";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", dir, 1);
    r = httpclient::GetBlocking(url);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    unsetenv("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    (void)!std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(HTTPClient, AsyncGetResumesOnTheCallersExecutor) {
    asio::io_context ioc;
    std::atomic<int> done{0};
    bool onOwnThread = true;
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                auto get = httpclient::AsyncGet(api->URL("/details/bulbasaur.json"));
                auto r = co_await std::move(get);
                if (!ioc.get_executor().running_in_this_thread()) onOwnThread = false;
                if (r.error.empty() && r.status == 200) ++done;
            },
            asio::detached);
    }
    ioc.run();
    EXPECT_TRUE(onOwnThread);
    EXPECT_EQ(done, 50);
}

TEST(HTTPClient, ManyRequestsFromManyThreadsAllComplete) {
    // No bound on requests in flight: 40 held answers complete only together.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&] {
            auto r = httpclient::GetBlocking(api->URL("/hold/40/details/twin-b.json"));
            if (r.status == 200 && r.body == fixture("details/twin-b.json")) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 40);
}

TEST(HTTPClient, ProxiesComeFromTheEnvironment) {
    std::string proxy = "http://127.0.0.1:" + std::to_string(api->proxyPort);
    std::string viaName = "https://fakeapi.test:" + std::to_string(api->port) + "/details/pikachu.json";
    std::string proxyByName = "http://localhost:" + std::to_string(api->proxyPort);
    // Tunnels are kept and reused, so each case names its proxy apart where
    // a fresh CONNECT must show.
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        size_t newTunnels;
    } cases[] = {
        {{{"HTTPS_PROXY", proxy}}, viaName, 1},
        {{{"https_proxy", proxyByName}}, viaName, 1},
        // the upper-case form wins (the lower-case one would be refused)
        {{{"HTTPS_PROXY", proxy}, {"https_proxy", "http://127.0.0.1:1"}}, viaName, 0},
        // loopback is never proxied
        {{{"HTTPS_PROXY", "http://127.0.0.1:1"}}, api->URL("/details/pikachu.json"), 0},
    };
    for (auto& c : cases) {
        for (auto& [k, v] : c.env) setenv(k, v.c_str(), 1);
        size_t before = countRequests("CONNECT ");
        auto r = httpclient::GetBlocking(c.url);
        for (auto& [k, v] : c.env) unsetenv(k);
        EXPECT_EQ(r.error, "") << c.url;
        EXPECT_EQ(r.body, fixture("details/pikachu.json"));
        EXPECT_EQ(countRequests("CONNECT ") - before, c.newTunnels) << c.url;
    }
}

// The HTTPS client against the fake API (a child process on loopback).
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/fakeapi/fakeapi_env.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

FakeAPIProcess* api = nullptr;

[[maybe_unused]] auto* env = AddFakeAPIEnvironment(&api, [](FakeAPIProcess& a) {
    ASSERT_NE(a.h2Port, 0) << "the fake API found no nginx for its HTTP/2 front";
});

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

// The fake API's two fronts: HTTP/1.1 itself, HTTP/2 through nginx.
struct Front {
    const char* name;
    std::string (*url)(const std::string&);
};
const Front kFronts[] = {
    {"HTTP/1.1", [](const std::string& t) { return api->URL(t); }},
    {"HTTP/2", [](const std::string& t) { return api->H2URL(t); }},
};

// What getTogether saw: how many answers `ok` accepted, and when the first
// and the last answer came.
struct Together {
    int good = 0;
    std::chrono::steady_clock::time_point first, last;
};

// Submits n GETs of url at once, all on lane 0, and waits for every answer.
// An answer that never comes ends the binary with a line saying how many are
// missing (the callbacks hold references into this frame, so it cannot
// return early).
Together getTogether(const std::string& url, int n, std::function<bool(const httpclient::Response&)> ok) {
    std::mutex mu;
    std::condition_variable cv;
    int left = n;
    Together t;
    for (int i = 0; i < n; ++i)
        httpclient::Get(
            url,
            [&](httpclient::Response r) {
                bool good = ok(r);
                auto now = std::chrono::steady_clock::now();
                std::lock_guard lk(mu);
                if (good) ++t.good;
                if (left == n) t.first = now;
                t.last = now;
                if (--left == 0) cv.notify_all();
            },
            0);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 90s, [&] { return left == 0; })) {
        ADD_FAILURE() << left << " of " << n << " requests to " << url << " unanswered after 90 s";
        std::abort();
    }
    return t;
}

struct InFlightGuard {
    explicit InFlightGuard(long n) { httpclient::SetMaxInFlight(n); }
    ~InFlightGuard() { httpclient::SetMaxInFlight(256); }
};

// Collects the answers of requests made with Get, in the order they end.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, httpclient::Response>> got;  // (tag, answer)

    std::function<void(httpclient::Response)> add(std::string tag) {
        return [this, tag](httpclient::Response r) {
            std::lock_guard lk(mu);
            got.emplace_back(tag, std::move(r));
            cv.notify_all();
        };
    }
    void wait(size_t n) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 60s, [&] { return got.size() >= n; })) {
            ADD_FAILURE() << got.size() << " of " << n << " answers after 60 s";
            std::abort();
        }
    }
};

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

    // Bodies keep 64 spare bytes for an in-place JSON parse, announced or not.
    EXPECT_GE(ok.body.capacity() - ok.body.size(), 64u);
    auto chunked = httpclient::GetBlocking(api->URL("/chunked/800"));
    EXPECT_EQ(chunked.body, std::string(800, ' '));
    EXPECT_GE(chunked.body.capacity() - chunked.body.size(), 64u);

    auto nf = httpclient::GetBlocking(api->URL("/html404"));
    EXPECT_EQ(nf.error, "");
    EXPECT_EQ(nf.status, 404);
    EXPECT_NE(nf.body.find("<h1>404 Not Found</h1>"), std::string::npos);
}

TEST(HTTPClient, StatsCountEveryExchange) {
    auto before = httpclient::Snapshot();
    auto ok = httpclient::GetBlocking(api->URL("/details/pikachu.json"));
    auto refused = httpclient::GetBlocking("https://127.0.0.1:1/");
    auto broken = httpclient::GetBlocking(api->URL("/reset/details/bulbasaur.json"));
    auto after = httpclient::Snapshot();
    ASSERT_EQ(ok.error, "");
    EXPECT_EQ(after.ok - before.ok, 1u);
    EXPECT_EQ(after.errors - before.errors, 2u);
    // Both bodies as sent, and the heads of the two answers.
    EXPECT_GT(after.wireBytes - before.wireBytes, ok.body.size() + broken.body.size() + 100);
    std::uint64_t counted = 0;
    for (size_t i = 0; i < after.buckets.size(); ++i) counted += after.buckets[i] - before.buckets[i];
    EXPECT_EQ(counted, 3u);
    EXPECT_GT(after.durationSum, before.durationSum);
}

TEST(HTTPClient, RedirectsAreFollowedForTenRequests) {
    for (const Front& f : kFronts) {
        SCOPED_TRACE(f.name);
        size_t before = countRequests("/redirect/");
        auto nine = httpclient::GetBlocking(f.url("/redirect/9/details/pikachu.json"));
        EXPECT_EQ(nine.error, "");
        EXPECT_EQ(nine.status, 200);
        EXPECT_EQ(nine.body, fixture("details/pikachu.json"));
        EXPECT_EQ(countRequests("/redirect/") - before, 9u);

        // The tenth answer redirects again: the line names its Location.
        before = countRequests("/redirect/");
        auto ten = httpclient::GetBlocking(f.url("/redirect/10/details/bulbasaur.json"));
        EXPECT_EQ(ten.error, "Get \"/details/bulbasaur.json\": stopped after 10 redirects");
        EXPECT_EQ(ten.body, "");
        EXPECT_EQ(countRequests("/redirect/") - before, 10u);
        EXPECT_EQ(countRequests("/details/bulbasaur.json"), 0u);
        EXPECT_EQ(httpclient::GetBlocking(f.url("/loop")).error, "Get \"/loop\": stopped after 10 redirects");

        // Redirects too are limited to http and https; relative ones resolve.
        EXPECT_EQ(httpclient::GetBlocking(f.url("/to-ftp")).error,
                  "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
        auto rel = httpclient::GetBlocking(f.url("/redirect-to/..%2Fdetails%2Fpikachu.json"));
        EXPECT_EQ(rel.error, "");
        EXPECT_EQ(rel.body, fixture("details/pikachu.json"));
    }
}

TEST(HTTPClient, OnlyTheFiveRedirectStatusesAreFollowed) {
    std::string target = fixture("details/pikachu.json");
    struct Case {
        long status, want;
        std::string body;
    } cases[] = {
        {301, 200, target}, {302, 200, target}, {303, 200, target}, {307, 200, target},
        {308, 200, target}, {300, 300, target}, {304, 304, ""},     {305, 305, target},
        {306, 306, target},
    };
    for (const Front& f : kFronts) {
        for (auto& c : cases) {
            std::string url = f.url("/status/" + std::to_string(c.status) + "/details/pikachu.json");
            auto r = httpclient::GetBlocking(url);
            EXPECT_EQ(r.error, "") << f.name << " " << c.status;
            EXPECT_EQ(r.status, c.want) << f.name << " " << c.status;
            EXPECT_EQ(r.body, c.body) << f.name << " " << c.status;
        }
    }
}

TEST(HTTPClient, URLsAreSentAsWritten) {
    struct Case {
        std::string written, sent;
    } cases[] = {
        {"/d/../good/x", "/d/../good/x"},
        {"/good/./x", "/good/./x"},
        {"/a b", "/a%20b"},
        {"/a%2fb c", "/a/b%20c"},  // not validly escaped as a whole: escaped anew
        {"/caf\xc3\xa9?q=1", "/caf%C3%A9?q=1"},
    };
    for (const Front& f : kFronts) {
        for (auto& c : cases) {
            auto r = httpclient::GetBlocking(f.url(c.written));
            EXPECT_EQ(r.error, "") << f.name << " " << c.written;
            auto log = api->Requests();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), c.sent) << f.name << " " << c.written;
        }
    }
}

TEST(HTTPClient, AnswerBodiesAreCappedAt64MiB) {
    for (const Front& f : kFronts) {
        for (std::string target : {"/big/67108865", "/endless"}) {
            std::string url = f.url(target);
            auto r = httpclient::GetBlocking(url);
            EXPECT_EQ(r.error, "Get \"" + url + "\": http: response body larger than the limit of 64 MiB")
                << f.name;
            EXPECT_EQ(r.readError, "");
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(HTTPClient, CompressedAnswersAreDecoded) {
    std::string want = fixture("details/pikachu.json");
    for (const Front& f : kFronts) {
        SCOPED_TRACE(f.name);
        auto asked = httpclient::GetBlocking(f.url("/accept-encoding"));
        for (const char* coding : {"gzip", "br", "zstd"}) EXPECT_NE(asked.body.find(coding), std::string::npos);
        auto r = httpclient::GetBlocking(f.url("/gzip/details/pikachu.json"));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.body, want);
        EXPECT_GE(r.body.capacity() - r.body.size(), 64u);
    }
}

TEST(HTTPClient, DecodedBytesCountAgainstTheCap) {
    // 10 GiB of zeros in about 10 MB of gzip: the cap stops it at 64 MiB
    // decoded, and no more than the cap is ever held.
    std::string url = api->URL("/bomb/10240");
    auto r = httpclient::GetBlocking(url);
    EXPECT_EQ(r.error, "Get \"" + url + "\": http: response body larger than the limit of 64 MiB");
    EXPECT_EQ(r.body, "");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' shadow memory would count several times the body.)
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    EXPECT_LT(ru.ru_maxrss, 200 * 1024);  // KiB
#endif
}

TEST(HTTPClient, AnswerFramingAsGoReadsIt) {
    std::string pikachu = fixture("details/pikachu.json");
    std::string len = std::to_string(pikachu.size()), more = std::to_string(pikachu.size() + 1);
    struct Case {
        std::string target, error;
    } cases[] = {
        {"/two-lengths/details/pikachu.json",
         "net/http: HTTP/1.x transport connection broken: http: message cannot contain multiple Content-Length "
         "headers; got [\"" + len + "\" \"" + more + "\"]"},
        {"/big-head/102300/details/pikachu.json", ""},
        {"/big-head/200000/details/pikachu.json",
         "net/http: server response headers exceeded the client's limit of 102400 bytes for one header line"},
    };
    for (auto& c : cases) {
        std::string url = api->URL(c.target);
        auto r = httpclient::GetBlocking(url);
        EXPECT_EQ(r.error, c.error.empty() ? "" : "Get \"" + url + "\": " + c.error);
        EXPECT_EQ(r.body, c.error.empty() ? pikachu : "");
    }

    // Over HTTP/2 too, two different lengths fail the exchange: libcurl's
    // HTTP/2 layer refuses the stream, in its own words (Go's HTTP/2 client
    // would read the body to the stream's end).
    std::string url = api->H2URL("/h2-two-lengths");
    auto r = httpclient::GetBlocking(url);
    EXPECT_EQ(r.error.rfind("Get \"" + url + "\": ", 0), 0u) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
}

TEST(HTTPClient, HTTP1HostGetsAConnectionForEveryRequest) {
    // 300 answers that come only once all 300 requests have arrived, on one
    // lane: more than any fixed pool of 64 would let through.
    httpclient::SetMaxInFlight(400);
    std::string want = fixture("details/twin-b.json");
    EXPECT_EQ(getTogether(api->URL("/hold/300/details/twin-b.json"), 300,
                          [&](auto& r) { return r.status == 200 && r.body == want; })
                  .good,
              300);
}

TEST(HTTPClient, HTTP2HostOpensAnotherConnectionAtItsStreamLimit) {
    // nginx allows 8 streams on a connection; 24 held requests need three.
    EXPECT_EQ(
        getTogether(api->H2URL("/hold/24/details/twin-b.json"), 24, [](auto& r) { return r.status == 200; }).good,
        24);
}

TEST(HTTPClient, TimeWaitingForAConnectionCounts) {
    // One lane runs 128 requests to a host at once; 140 more wait. Their
    // 3 s count from submission, so all end together, about 3 s after they
    // were submitted. Counted from admission, the waiting ones would end in
    // two more turns, the last 6 s after the first. The spread of the ends
    // is what tells the two apart: unlike the time from submission it holds
    // no connection set-up, which a loaded machine or a sanitizer build
    // stretches.
    TimeoutGuard limit(3000ms);
    auto t0 = std::chrono::steady_clock::now();
    std::string url = api->H2URL("/delay-head/8/details/pikachu.json");
    std::string timedOut =
        "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    Together t = getTogether(url, 268, [&](auto& r) { return r.error == timedOut; });
    EXPECT_EQ(t.good, 268);
    EXPECT_GE(t.first - t0, 2900ms);
    EXPECT_LT(t.last - t.first, 4000ms);
}

TEST(HTTPClient, RequestsOnTheWireAreBoundedProcessWide) {
    // 11 answers that wait for 11 requests, under a bound of 10: the eleventh
    // never goes out, so none is answered before the time-out. (The time-out
    // leaves room for ten handshakes on a loaded machine under a sanitizer:
    // one that timed out first would pass its slot to the eleventh.)
    InFlightGuard bound(10);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    TimeoutGuard limit(15000ms);
#else
    TimeoutGuard limit(4000ms);
#endif
    std::string url = api->URL("/hold/11/details/twin-b.json");
    std::string timedOut =
        "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    EXPECT_EQ(getTogether(url, 11, [&](auto& r) {
                  EXPECT_EQ(r.error, timedOut);
                  return r.error == timedOut;
              }).good,
              11);
}

TEST(HTTPClient, GroupsTakeTheSlotsInTurn) {
    // Two groups of 20 slow requests (one batch each) hold the four slots,
    // two each; a group of 4 quick ones that comes later has none on the
    // wire, so every slot that frees goes to it until it is done: its four
    // go out in the next four, where turns of one request each would put
    // two of the big groups' between any two of its own.
    InFlightGuard bound(4);
    Answers a;
    httpclient::Group big1, big2, small;
    std::string slow = api->URL("/delay-head/0.2/details/pikachu.json");
    std::string quick = api->URL("/details/pikachu.json");
    auto bigDone = a.add("big");
    auto each = [bigDone](size_t, httpclient::Response r) { bigDone(std::move(r)); };
    httpclient::GetEach(std::vector<std::string>(20, slow), each, big1);
    httpclient::GetEach(std::vector<std::string>(20, slow), each, big2);
    std::this_thread::sleep_for(100ms);
    size_t bigBeforeSmall;
    {
        std::lock_guard lk(a.mu);
        bigBeforeSmall = a.got.size();
    }
    for (int i = 0; i < 4; ++i) httpclient::Get(quick, a.add("small"), small);
    a.wait(44);
    size_t smallSeen = 0, bigSeen = 0, bigBetween = 0;
    for (auto& [tag, r] : a.got) {
        EXPECT_EQ(r.error, "");
        if (tag == "small") {
            if (++smallSeen == 4) bigBetween = bigSeen - bigBeforeSmall;
        } else {
            ++bigSeen;
        }
    }
    EXPECT_EQ(smallSeen, 4u);
    // Each of its turns came with a big answer that freed a slot; turns of
    // one each would give about ten.
    EXPECT_LE(bigBetween, 5u);
}

TEST(HTTPClient, AStoppedGroupEndsAtOnce) {
    for (const Front& f : kFronts)
    for (bool batch : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + (batch ? ", GetEach" : ", Get"));
        InFlightGuard bound(8);
        std::stop_source stop;
        httpclient::Group page(stop.get_token());
        Answers a;
        std::string url = f.url("/delay-head/20/details/pikachu.json");
        size_t before = countRequests("/delay-head/20/");
        if (batch) {
            auto each = a.add("x");
            httpclient::GetEach(std::vector<std::string>(50, url), [each](size_t, httpclient::Response r) { each(std::move(r)); },
                                page);
        } else {
            for (int i = 0; i < 50; ++i) httpclient::Get(url, a.add("x"), page);
        }
        // Until the eight on the wire have reached the server.
        for (int i = 0; i < 200 && countRequests("/delay-head/20/") - before < 8; ++i)
            std::this_thread::sleep_for(50ms);
        auto t0 = std::chrono::steady_clock::now();
        stop.request_stop();
        a.wait(50);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        int abandoned = 0, unsent = 0;
        for (auto& [tag, r] : a.got) {
            EXPECT_TRUE(r.cancelled);
            if (r.error == "Get \"" + url + "\": context canceled") ++abandoned;
            else if (r.error.empty()) ++unsent;
        }
        EXPECT_EQ(abandoned, 8);
        EXPECT_EQ(unsent, 42);
        EXPECT_EQ(countRequests("/delay-head/20/") - before, 8u);
        // A later request of the group is not sent at all.
        auto late = httpclient::AsyncGet(url, page, asio::use_future).get();
        EXPECT_TRUE(late.cancelled);
        EXPECT_EQ(late.error, "");
    }
}

TEST(HTTPClient, AGroupDeadlineEndsItsExchangesInGoWords) {
    for (const Front& f : kFronts) {
        SCOPED_TRACE(f.name);
        httpclient::Group page({}, std::chrono::steady_clock::now() + 700ms);
        std::string head = f.url("/delay-head/3/details/pikachu.json");
        std::string body = f.url("/delay-body/3/details/pikachu.json");
        auto h = httpclient::AsyncGet(head, page, asio::use_future);
        auto b = httpclient::AsyncGet(body, page, asio::use_future);
        auto hr = h.get(), br = b.get();
        EXPECT_EQ(hr.error, "Get \"" + head + "\": context deadline exceeded");
        EXPECT_EQ(br.error, "");
        EXPECT_EQ(br.readError, "context deadline exceeded");
        EXPECT_FALSE(hr.cancelled || br.cancelled);
    }
}

TEST(HTTPClient, AKeptConnectionClosedBeforeAnswerIsSentAgainOnANewOne) {
    // Twelve kept connections (to a host name no other test uses, so that
    // they are the only ones), each of which closes the next request on it
    // unanswered. libcurl sends such a request again by itself, on another
    // kept connection, five times; the sixth close is the client's to take:
    // it sends once more, on a new connection. Each request of a redirect
    // chain gets that: the first meets six of the twelve, and its answer, a
    // redirect that closes its own connection, leaves the hop the other six.
    std::string host = "https://localhost:" + std::to_string(api->port);
    std::string want = fixture("details/bulbasaur.json");
    ASSERT_EQ(getTogether(host + "/hold/12/close-next/details/pikachu.json", 12, [](auto& r) { return r.status == 200; })
                  .good,
              12);
    size_t first = countRequests("/last/"), hop = countRequests("/details/bulbasaur.json");
    auto r = httpclient::GetBlocking(host + "/last/redirect/1/details/bulbasaur.json", 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(countRequests("/last/") - first, 7u);
    EXPECT_EQ(countRequests("/details/bulbasaur.json") - hop, 7u);

    // HTTP/2: a kept connection (through the fake API's proxy, whose tunnel
    // breaks when its client speaks after a pause) reset under a request
    // that had no answer yet. libcurl does not send it again; the client
    // does, on a new connection (a new tunnel). The proxy goes by its name
    // here, which no other test uses for this port: the tunnel kept after
    // this row is not one that the proxy test expects to open.
    setenv("HTTPS_PROXY", ("http://localhost:" + std::to_string(api->proxyPort)).c_str(), 1);
    std::string h2 = "https://fakeapi.test:" + std::to_string(api->h2Port);
    ASSERT_EQ(httpclient::GetBlocking(api->URL("/fragile-tunnels/on")).status, 200);
    ASSERT_EQ(httpclient::GetBlocking(h2 + "/details/pikachu.json", 0).status, 200);
    std::this_thread::sleep_for(500ms);
    size_t tunnels = countRequests("CONNECT "), sent = countRequests("/details/bulbasaur.json");
    auto h2r = httpclient::GetBlocking(h2 + "/details/bulbasaur.json", 0);
    ASSERT_EQ(httpclient::GetBlocking(api->URL("/fragile-tunnels/off")).status, 200);
    unsetenv("HTTPS_PROXY");
    EXPECT_EQ(h2r.error, "");
    EXPECT_EQ(h2r.body, want);
    EXPECT_EQ(countRequests("CONNECT ") - tunnels, 1u);
    EXPECT_EQ(countRequests("/details/bulbasaur.json") - sent, 1u);  // the first never reached it

    // Reset as the next request arrives, before a byte of its answer.
    size_t before = countRequests("/details/bulbasaur.json");
    ASSERT_EQ(httpclient::GetBlocking(api->URL("/reset-next/details/pikachu.json"), 0).error, "");
    auto third = httpclient::GetBlocking(api->URL("/details/bulbasaur.json"), 0);
    EXPECT_EQ(third.error, "");
    EXPECT_EQ(third.body, want);
    EXPECT_EQ(countRequests("/details/bulbasaur.json") - before, 1u);  // the reset one was never read

    // Part of an answer came: never sent again.
    ASSERT_EQ(httpclient::GetBlocking(api->URL("/whoami"), 0).error, "");
    size_t resets = countRequests("/reset/");
    auto broken = httpclient::GetBlocking(api->URL("/reset/details/bulbasaur.json"), 0);
    EXPECT_EQ(broken.readError, "connection reset by peer");
    EXPECT_EQ(countRequests("/reset/") - resets, 1u);
}

TEST(HTTPClient, ConnectionsAreReusedAcrossCalls) {
    auto first = httpclient::GetBlocking(api->URL("/whoami"), 0);
    auto second = httpclient::GetBlocking(api->URL("/whoami"), 0);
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

TEST(HTTPClient, FailureLinesQuoteTheURLAsGoDoes) {
    std::string base = api->URL("");
    struct Case {
        std::string url, error;
    } cases[] = {
        {"https://127.0.0.1:1/a\nb",
         "parse \"https://127.0.0.1:1/a\\nb\": net/url: invalid control character in URL"},
        {"https://127.0.0.1:1/\x1b[31mred",
         "parse \"https://127.0.0.1:1/\\x1b[31mred\": net/url: invalid control character in URL"},
        {"https://127.0.0.1:1/%zz", "parse \"https://127.0.0.1:1/%zz\": invalid URL escape \"%zz\""},
        {"https://a b/x", "parse \"https://a b/x\": invalid character \" \" in host name"},
        {" https://x/", "parse \" https://x/\": first path segment in URL cannot contain colon"},
        {"https://127.0.0.1:1/\xe2\x80\x8b\"", "Get \"https://127.0.0.1:1/\\u200b\\\"\": connection refused"},
        {base + "/redirect-to/%2Fa%1Bb",
         "Get \"" + base + "/redirect-to/%2Fa%1Bb\": failed to parse Location header \"/a\\x1bb\": "
         "parse \"/a\\x1bb\": net/url: invalid control character in URL"},
    };
    for (auto& c : cases) {
        auto r = httpclient::GetBlocking(c.url);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.readError, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, "");
    }
}

TEST(HTTPClient, FragmentsAreDroppedAsGoReadsThem) {
    // Any byte may stand in a fragment, which is never sent; its escapes
    // must be well-formed.
    std::string want = fixture("details/pikachu.json");
    for (std::string frag : {"#\r\nX: y", "#a\x7f%41#b"}) {
        auto r = httpclient::GetBlocking(api->URL("/details/pikachu.json" + frag));
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.body, want);
    }
    std::string bad = api->URL("/details/pikachu.json#a%zz");
    EXPECT_EQ(httpclient::GetBlocking(bad).error, "parse \"" + bad + "\": invalid URL escape \"%zz\"");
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

    // An SSL_CERT_FILE that is not there is passed over, with one line in
    // the process's life: for the system store without SSL_CERT_DIR (which
    // does not hold our CA), for SSL_CERT_DIR with it.
    unsetenv("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    testing::internal::CaptureStderr();
    r = httpclient::GetBlocking(url);
    EXPECT_EQ(r.error.rfind("Get \"" + url + "\": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("error setting certificate file"), std::string::npos) << r.error;
    setenv("SSL_CERT_DIR", dir, 1);
    r = httpclient::GetBlocking(url);
    auto again = httpclient::GetBlocking(url);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(again.error, "");
    EXPECT_NE(said.find(" SSL_CERT_FILE \"/nonexistent/ca.pem\" cannot be read (No such file or directory): "
                        "certificates are checked against the system trust store\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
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
                else ADD_FAILURE() << r.error << " " << r.readError << " " << r.status;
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
    std::string port = std::to_string(api->port), h2port = std::to_string(api->h2Port);
    std::string viaName = "https://fakeapi.test:" + port + "/details/pikachu.json";
    std::string viaName2 = "https://fakeapi.test:" + h2port + "/details/pikachu.json";
    std::string proxyByName = "http://localhost:" + std::to_string(api->proxyPort);
    std::string noSuchHost = "Get \"" + viaName + "\": dial tcp: lookup fakeapi.test: no such host";
    // Tunnels are kept and reused (the cases run on one lane), so each case
    // names its proxy or its port apart where a fresh CONNECT must show.
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        size_t newTunnels;
        std::string error;  // "" for the fixture's body
    } cases[] = {
        {{{"HTTPS_PROXY", proxy}}, viaName, 1, ""},
        {{{"https_proxy", proxyByName}}, viaName, 1, ""},
        // the upper-case form wins (the lower-case one would be refused)
        {{{"HTTPS_PROXY", proxy}, {"https_proxy", "http://127.0.0.1:1"}}, viaName, 0, ""},
        // loopback is never proxied
        {{{"HTTPS_PROXY", "http://127.0.0.1:1"}}, api->URL("/details/pikachu.json"), 0, ""},
        // NO_PROXY: a name with the request's port goes direct (and fails to
        // resolve, which shows that no proxy was asked) ...
        {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "fakeapi.test:" + port}}, viaName, 0, noSuchHost},
        {{{"HTTPS_PROXY", proxy}, {"no_proxy", " .test"}}, viaName, 0, noSuchHost},
        // ... with another port it does not match
        {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "fakeapi.test:" + port + "0,other"}}, viaName2, 1, ""},
    };
    for (auto& c : cases) {
        for (auto& [k, v] : c.env) setenv(k, v.c_str(), 1);
        size_t before = countRequests("CONNECT ");
        auto r = httpclient::GetBlocking(c.url, 0);
        for (auto& [k, v] : c.env) unsetenv(k);
        EXPECT_EQ(r.error, c.error) << c.url;
        if (c.error.empty()) {
            EXPECT_EQ(r.body, fixture("details/pikachu.json"));
        }
        EXPECT_EQ(countRequests("CONNECT ") - before, c.newTunnels) << c.url;
    }
}

TEST(HTTPClient, LongURLsGoOutOrFailAtOnce) {
    // What HTTP/2 cannot carry goes over HTTP/1.1 and gets the peer's answer
    // (414 from both fronts); what libcurl cannot carry at all fails at once.
    for (const Front& f : kFronts) {
        SCOPED_TRACE(f.name);
        for (size_t n : {66000u, 200000u}) {
            std::string url = f.url("/" + std::string(n, 'a'));
            auto r = httpclient::GetBlocking(url);
            // nginx may close before it has read the whole request.
            if (r.error.empty()) EXPECT_EQ(r.status, 414);
            else EXPECT_EQ(r.error, "Get \"" + url + "\": the peer closed the connection while the URL of " +
                                        std::to_string(url.size()) + " bytes was being sent");
        }
        std::string url = f.url("/" + std::string(1000000, 'a'));
        auto t0 = std::chrono::steady_clock::now();
        auto r = httpclient::GetBlocking(url);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_EQ(r.error, "Get \"" + url + "\": URL of " + std::to_string(url.size()) +
                               " bytes is longer than the client's limit of 1000000 bytes");
    }
}



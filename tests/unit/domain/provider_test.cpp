// The catalogue fetcher against the fake API (a child process on loopback).
#include "internal/domain/quorvane/Provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "httpclient/client.hpp"
#include "tests/fakeapi/fakeapi_env.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvane::Pokemon;
using quorvane::Pokemons;

namespace {

FakeAPIProcess* api = nullptr;

[[maybe_unused]] auto* env = AddFakeAPIEnvironment(&api, [](FakeAPIProcess& a) { quorvane::SetAPIHost(a.host); });

// The lines a call printed on stdout, sorted (concurrent fetches print in no
// fixed order), with the call's result.
struct Outcome {
    Pokemons p;
    std::vector<std::string> lines;
};

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

Outcome fetch(const std::string& url) {
    testing::internal::CaptureStdout();
    Outcome o{quorvane::GetPokemonsBlocking(url), {}};
    o.lines = splitLines(testing::internal::GetCapturedStdout());
    std::sort(o.lines.begin(), o.lines.end());
    return o;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Requests made since `mark` (an index into the request log).
std::vector<std::string> requestsSince(size_t mark) {
    auto all = api->Requests();
    return std::vector<std::string>(all.begin() + std::min(mark, all.size()), all.end());
}

void expectPokemon(const Pokemons& p, const std::string& key, const Pokemon& want) {
    auto it = p.PokemonMap.find(key);
    ASSERT_NE(it, p.PokemonMap.end()) << key;
    const Pokemon& got = it->second;
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Weight, want.Weight);
    EXPECT_EQ(got.Height, want.Height);
    EXPECT_EQ(got.Moves, want.Moves);
    EXPECT_EQ(got.Types, want.Types);
    EXPECT_EQ(got.Image, want.Image);
}

const std::string kEmptyInput = "unexpected end of JSON input";

}  // namespace

TEST(Provider, URLsAreFormedFromTheHost) {
    EXPECT_EQ(quorvane::APIHost(), api->host);
    EXPECT_EQ(quorvane::FirstPageURL(), "https://" + api->host + "/api/v2/pokemon?offset=0&limit=20");
    EXPECT_EQ(quorvane::WholeCatalogueURL(),
              "https://" + api->host + "/api/v2/pokemon/?offset=0&limit=1154");
}

TEST(Provider, EmptyTextFetchesTheFirstPageAndCondensesEachEntry) {
    size_t mark = api->Requests().size();
    Outcome o = fetch("");
    EXPECT_EQ(o.p.Count, 1154);
    EXPECT_EQ(o.p.Next, "https://" + api->host + "/api/v2/pokemon?offset=20&limit=20");
    EXPECT_EQ(o.p.Previous, "");
    EXPECT_EQ(o.p.PokemonMap.size(), 3u);
    // Four moves of six, types in order, each followed by one blank.
    expectPokemon(o.p, "bulbasaur",
                  {"bulbasaur", 69, 7, "razor-wind swords-dance cut bind ", "grass poison ",
                   "https://img.example/1.png"});
    expectPokemon(o.p, "pikachu", {"pikachu", 60, 4, "mega-punch pay-day ", "electric ", ""});
    // "Name" fills Name; the fraction leaves Weight at 0 and the rest is
    // filled; null moves give no text; an empty type name still adds its blank.
    expectPokemon(o.p, "odd", {"odd", 0, 3, "", " ", ""});
    EXPECT_EQ(o.lines, std::vector<std::string>{
                           "json: cannot unmarshal number 6.5 into Go struct field "
                           "PokemonDetails.weight of type int64"});

    auto reqs = requestsSince(mark);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0], "/api/v2/pokemon?offset=0&limit=20");
    EXPECT_EQ(sorted({reqs[1], reqs[2], reqs[3]}),
              sorted({"/details/bulbasaur.json", "/details/pikachu.json", "/details/odd.json"}));
}

TEST(Provider, FailedDetailsPrintTheirLinesAndShareTheEmptyName) {
    std::string h = "https://" + api->host;
    Outcome o = fetch(api->URL("/lists/failures.json"));
    EXPECT_EQ(o.p.Count, 5);
    EXPECT_EQ(o.p.Next, "");
    EXPECT_EQ(o.p.Previous, h + "/prev");
    ASSERT_EQ(o.p.PokemonMap.size(), 2u);
    expectPokemon(o.p, "bulbasaur",
                  {"bulbasaur", 69, 7, "razor-wind swords-dance cut bind ", "grass poison ",
                   "https://img.example/1.png"});
    expectPokemon(o.p, "", {});
    EXPECT_EQ(o.lines, sorted({
                           // no answer: the client's text, then the reader's
                           "Get \"" + h + "/close/details/pikachu.json\": EOF",
                           kEmptyInput,
                           // 404 with an HTML page: decoded like any body
                           "invalid character '<' looking for beginning of value",
                           // a whole answer with cut-off JSON
                           kEmptyInput,
                           // the body broke: the reader's text, then the decode's
                           "connection reset by peer",
                           kEmptyInput,
                       }));
}

TEST(Provider, UnusualDetailsURLsOverBothProtocols) {
    // HTTP/1.1 from the fake API itself, HTTP/2 through its nginx front; the
    // list names its details on the front it was fetched from.
    ASSERT_NE(api->h2Port, 0);
    for (std::string h : {"https://" + api->host, "https://127.0.0.1:" + std::to_string(api->h2Port)}) {
        SCOPED_TRACE(h);
        size_t mark = api->Requests().size();
        Outcome o = fetch(h + "/lists/unusual.json");
        // Dot segments are requested as written; 300 is an answer, 308 is
        // followed; bodies over 64 MiB and URLs with control characters fail
        // with one quoted line each (the line feed cannot start a line).
        ASSERT_EQ(o.p.PokemonMap.size(), 4u);
        EXPECT_EQ(o.p.PokemonMap.count("bulbasaur") + o.p.PokemonMap.count("pikachu") +
                      o.p.PokemonMap.count("twin") + o.p.PokemonMap.count(""),
                  4u);
        std::string cap = "\": http: response body larger than the limit of 64 MiB";
        EXPECT_EQ(o.lines, sorted({
                               "Get \"" + h + "/big/67108865" + cap,
                               kEmptyInput,
                               "Get \"" + h + "/endless" + cap,
                               kEmptyInput,
                               "parse \"" + h + "/x\\nGET /forged\": net/url: invalid control character in URL",
                               kEmptyInput,
                           }));
        auto reqs = requestsSince(mark);
        EXPECT_NE(std::find(reqs.begin(), reqs.end(), "/d/../details/bulbasaur.json"), reqs.end());
    }
}

TEST(Provider, FailedListGivesZeroValuesAndNoDetailsRequest) {
    std::string h = "https://" + api->host;
    struct Case {
        std::string target;
        std::vector<std::string> lines;  // in the order printed
    } cases[] = {
        {"/close/lists/first.json", {"Get \"" + h + "/close/lists/first.json\": EOF", kEmptyInput}},
        {"/html404", {"invalid character '<' looking for beginning of value"}},
        {"/cut/lists/first.json", {kEmptyInput}},
        {"/redirect/10/lists/first.json",
         {"Get \"/lists/first.json\": stopped after 10 redirects", kEmptyInput}},
    };
    for (auto& c : cases) {
        size_t mark = api->Requests().size();
        testing::internal::CaptureStdout();
        Pokemons p = quorvane::GetPokemonsBlocking(api->URL(c.target));
        EXPECT_EQ(splitLines(testing::internal::GetCapturedStdout()), c.lines) << c.target;
        EXPECT_EQ(p.Count, 0);
        EXPECT_EQ(p.Next, "");
        EXPECT_EQ(p.Previous, "");
        EXPECT_TRUE(p.PokemonMap.empty());
        for (auto& r : requestsSince(mark))
            EXPECT_EQ(r.find("/details/"), std::string::npos) << c.target << ": " << r;
    }
}

TEST(Provider, EmptyListPassesItsFieldsOnAndFetchesNothing) {
    size_t mark = api->Requests().size();
    Outcome o = fetch(api->URL("/lists/empty.json"));
    EXPECT_EQ(o.p.Count, 7);
    EXPECT_EQ(o.p.Next, "https://" + api->host + "/n");
    EXPECT_EQ(o.p.Previous, "https://" + api->host + "/p");
    EXPECT_TRUE(o.p.PokemonMap.empty());
    EXPECT_TRUE(o.lines.empty());
    EXPECT_EQ(requestsSince(mark), std::vector<std::string>{"/lists/empty.json"});
}

TEST(Provider, RecordReceivedLastWinsForARepeatedName) {
    // twin-a comes first in the list but its answer is delayed.
    Outcome o = fetch(api->URL("/lists/twins.json"));
    ASSERT_EQ(o.p.PokemonMap.size(), 1u);
    EXPECT_EQ(o.p.PokemonMap.at("twin").Weight, 1);
}

TEST(Provider, AllDetailsRequestsAreInFlightTogether) {
    // The fake API answers these only once all three requests have arrived.
    Outcome o = fetch(api->URL("/lists/hold.json"));
    EXPECT_TRUE(o.lines.empty()) << o.lines[0];
    EXPECT_EQ(o.p.PokemonMap.size(), 3u);
    EXPECT_EQ(o.p.PokemonMap.count("bulbasaur") + o.p.PokemonMap.count("pikachu") +
                  o.p.PokemonMap.count("twin"),
              3u);
}

TEST(Provider, ConcurrentCallsAreIndependent) {
    asio::thread_pool pool(2);
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    std::atomic<long> slowDone{0}, fastDone{0};
    Pokemons slow, fast;
    // GetPokemons of `path` on the pool: the catalogue into *out, the time it
    // ended (ms after t0) into *done.
    auto start = [&](const std::string& path, Pokemons* out, std::atomic<long>* done) {
        asio::co_spawn(
            pool,
            [&t0, out, done, url = api->URL(path)]() -> asio::awaitable<void> {
                auto call = quorvane::GetPokemons(url);
                *out = co_await std::move(call);
                *done = (clock::now() - t0) / 1ms;
            },
            asio::detached);
    };
    start("/lists/slow.json", &slow, &slowDone);
    std::this_thread::sleep_for(100ms);  // the slow call is waiting on its details
    start("/lists/twins.json", &fast, &fastDone);
    pool.join();
    EXPECT_EQ(slow.PokemonMap.size(), 1u);
    EXPECT_EQ(slow.PokemonMap.count("bulbasaur"), 1u);
    EXPECT_EQ(fast.PokemonMap.size(), 1u);
    EXPECT_EQ(fast.PokemonMap.count("twin"), 1u);
    EXPECT_LT(fastDone, 2500);  // the slow details take 3 s
    EXPECT_GE(slowDone, 3000);
}

TEST(Provider, OverallTimeoutEndsSlowExchanges) {
    httpclient::SetOverallTimeout(1s);
    std::string h = "https://" + api->host;
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = fetch(api->URL("/lists/timeout.json"));
    auto took = std::chrono::steady_clock::now() - t0;
    httpclient::SetOverallTimeout(30s);
    EXPECT_LT(took, 4s);  // the fake API would take 5 s
    ASSERT_EQ(o.p.PokemonMap.size(), 1u);
    expectPokemon(o.p, "", {});
    EXPECT_EQ(o.lines,
              sorted({"Get \"" + h + "/delay-head/5/details/bulbasaur.json\": context deadline "
                                     "exceeded (Client.Timeout exceeded while awaiting headers)",
                      kEmptyInput,
                      "context deadline exceeded (Client.Timeout or context cancellation while "
                      "reading body)",
                      kEmptyInput}));
}

// GetPokemons on a pool of its own, with a stop token and a deadline.
Outcome fetchPage(const std::string& url, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    testing::internal::CaptureStdout();
    boost::asio::thread_pool pool(2);
    auto result = boost::asio::co_spawn(pool, quorvane::GetPokemons(url, stop, deadline), boost::asio::use_future);
    Outcome o{result.get(), {}};
    pool.join();
    o.lines = splitLines(testing::internal::GetCapturedStdout());
    std::sort(o.lines.begin(), o.lines.end());
    return o;
}

TEST(Provider, APageDeadlineLeavesTheLateCardsEmpty) {
    // A slow API: the list answers late, and its details would come after
    // the page's deadline, which counts from the page's start. The page gets
    // its list, empty cards and their failure lines in Go's words, in time.
    struct Front {
        const char* name;
        std::string host, list;
    } fronts[] = {
        {"HTTP/1.1", "https://" + api->host, api->URL("/delay-head/0.6/lists/timeout.json")},
        {"HTTP/2", "https://127.0.0.1:" + std::to_string(api->h2Port), api->H2URL("/delay-head/0.6/lists/timeout.json")},
    };
    for (auto& f : fronts) {
        SCOPED_TRACE(f.name);
        if (f.name == std::string("HTTP/2") && api->h2Port == 0) GTEST_SKIP() << "the fake API found no nginx";
        auto t0 = std::chrono::steady_clock::now();
        Outcome o = fetchPage(f.list, {}, t0 + 1500ms);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 4s);  // the fake API would take 5.6 s
        EXPECT_EQ(o.p.Count, 2);
        ASSERT_EQ(o.p.PokemonMap.size(), 1u);
        expectPokemon(o.p, "", {});
        EXPECT_EQ(o.lines,
                  sorted({"Get \"" + f.host + "/delay-head/5/details/bulbasaur.json\": context deadline exceeded",
                          kEmptyInput, "context deadline exceeded", kEmptyInput}));
    }
}

TEST(Provider, AStoppedCallEndsAtOnceWithALinePerAbandonedRequest) {
    std::string h = "https://" + api->host;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = fetchPage(api->URL("/lists/timeout.json"), stop.get_token(), std::chrono::steady_clock::time_point::max());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(o.lines, sorted({"Get \"" + h + "/delay-head/5/details/bulbasaur.json\": context canceled",
                               "Get \"" + h + "/delay-body/5/details/pikachu.json\": context canceled"}));

    // Stopped before it starts: not one request, not one line.
    size_t mark = api->Requests().size();
    std::stop_source gone;
    gone.request_stop();
    Outcome none = fetchPage(api->URL("/lists/timeout.json"), gone.get_token(), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(requestsSince(mark).size(), 0u);
    EXPECT_TRUE(none.lines.empty());
    EXPECT_TRUE(none.p.PokemonMap.empty());
}

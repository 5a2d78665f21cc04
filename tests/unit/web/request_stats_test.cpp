/*
 * Exercises the process-wide request counters through their public calls: worker threads record
 * requests, are joined, and a snapshot is then searched for the expected totals. The tests cover
 * sums across ended threads, the surplus when one thread meets more route and code pairs than it
 * has slots, and the counts an engine records while serving. Where a counter may already hold
 * something from elsewhere, a test takes it before and after and compares the difference.
 */
#include "web/request_stats.hpp"

#include "fake_exchange.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Counts are process-wide: each test uses routes of its own.
const web::RouteCodeStats* find(const std::vector<web::RouteCodeStats>& all, const std::string& route, int code) {
    for (const auto& s : all)
        if (s.route == route && s.code == code) return &s;
    return nullptr;
}

TEST(RequestStats, ThreadsThatEndedAreSummedWithTheirBuckets) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) web::CountRequest("/rs-a", 200, 100'000, 10);  // 100 us: first bucket
            web::CountRequest("/rs-a", 500, 100'001, 0);                                   // just above it
            web::CountRequest("/rs-b", 200, 20'000'000'000, 1);                            // above every bound
        });
    }
    for (auto& t : threads) t.join();
    // A thread that starts now takes over an ended thread's block; the totals stay.
    std::thread([] { web::CountRequest("/rs-a", 200, 0, 5); }).join();

    // The pointers that find returns point into this vector, so it must stay alive while they are
    // used.
    const auto all = web::RequestStatsSnapshot();
    const web::RouteCodeStats* a = find(all, "/rs-a", 200);
    ASSERT_NE(a, nullptr);
    // Four threads of 1000 calls plus the late one make 4001. The body bytes are 4000 * 10 + 5,
    // and the late call's zero duration leaves the sum at 4000 * 100'000 ns.
    EXPECT_EQ(a->count, 4001u);
    EXPECT_EQ(a->body_bytes, 40'005u);
    EXPECT_EQ(a->duration_ns, 400'000'000u);
    EXPECT_EQ(a->buckets[0], 4001u);
    const web::RouteCodeStats* e = find(all, "/rs-a", 500);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 4u);
    EXPECT_EQ(e->buckets[1], 4u);
    const web::RouteCodeStats* b = find(all, "/rs-b", 200);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->buckets.back(), 4u);
}

TEST(RequestStats, PairsBeyondAThreadsSlotsAreCountedAsUncounted) {
    const std::uint64_t before = web::RequestsUncounted();
    constexpr int kPairs = 200;
    std::thread([] {
        for (int i = 0; i < kPairs; ++i) web::CountRequest("/rs-many", 100 + i, 1, 1);
    }).join();
    std::uint64_t counted = 0;
    for (const auto& s : web::RequestStatsSnapshot())
        if (s.route == "/rs-many") counted += s.count;
    // This is only an upper limit, because a block taken over from an ended thread may already
    // hold other pairs.
    EXPECT_LE(counted, web::kSlotsPerThread);
    // Each of the 200 calls must show up exactly once, either under its route or as uncounted.
    EXPECT_EQ(counted + (web::RequestsUncounted() - before), static_cast<std::uint64_t>(kPairs));
}

TEST(RequestStats, TheEngineCountsRoutesAndTheNotFoundAnswer) {
    auto engine = std::make_shared<web::Engine>(web::EngineOptions{0});
    engine->GET("/rs-route", [](web::Context& c) -> boost::asio::awaitable<void> {
        auto send = c.Data(201, "text/plain", "twelve bytes");
        co_await std::move(send);
    });
    auto count_of = [](const std::string& route, int code) {
        const auto all = web::RequestStatsSnapshot();
        const web::RouteCodeStats* s = find(all, route, code);
        // The numbers are copied out because s points into all, which ends with this call.
        return s ? std::make_pair(s->count, s->body_bytes) : std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    };
    const auto other_before = count_of("other", 404);
    for (const char* target : {"/rs-route", "/rs-route?x=1", "/rs-nowhere"}) {
        httpserver::Request req{boost::beast::http::verb::get, target, 11};
        FakeExchange ex(req);
        ex.ServeWith(*engine);
    }
    // The query is not part of the route, so two of the three requests land here, with 12 bytes
    // each.
    EXPECT_EQ(count_of("/rs-route", 201), std::make_pair(std::uint64_t{2}, std::uint64_t{24}));
    const auto other = count_of("other", 404);
    EXPECT_EQ(other.first - other_before.first, 1u);
    EXPECT_EQ(other.second - other_before.second, 18u);  // "404 page not found"
}

}  // namespace

// web/request_stats.hpp: counts of the requests the engine's chains answered,
// for the operator's metrics. Every chain that writes an access line counts
// its request once, by route and status: the count, the answer's body bytes
// and the duration in the buckets below.
//
//   web::CountRequest("/pagination", 200, 1'500'000, 5123);   // the chain does this
//   for (const web::RouteCodeStats& s : web::RequestStatsSnapshot()) ...
//
// Counting is per thread: each thread adds to a block of its own (relaxed
// atomic adds on cache lines no other thread writes), and the snapshot sums
// the blocks under a lock taken only by snapshots, by a route/status pair
// counted for the first time in a block, and by threads that start or end
// counting. A thread that ends leaves its block, counts kept, to the next
// thread that starts, so totals never go back and blocks do not pile up as
// the server replaces its threads. A block holds at most kSlotsPerThread
// route/status pairs; requests beyond them are counted only in
// RequestsUncounted().
//
// Errors: none; a pair past a block's slots is counted in
// RequestsUncounted().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Upper bounds of the duration buckets, in seconds.
inline constexpr std::array<double, 16> kDurationBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                           1,      2.5,     5,      10};
inline constexpr std::size_t kSlotsPerThread = 64;

struct RouteCodeStats {
    std::string route;
    int code = 0;
    std::uint64_t count = 0;
    std::uint64_t body_bytes = 0;
    std::uint64_t duration_ns = 0;  // sum
    // buckets[i]: requests that took at most kDurationBounds[i] and more than
    // the bound before; the last entry those above every bound.
    std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};
};

void CountRequest(std::string_view route, int code, std::int64_t duration_ns, std::size_t body_bytes);

// Sums over all threads, ordered by route, then status.
std::vector<RouteCodeStats> RequestStatsSnapshot();
std::uint64_t RequestsUncounted();

}  // namespace web

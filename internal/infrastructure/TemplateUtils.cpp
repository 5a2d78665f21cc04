#include "internal/infrastructure/TemplateUtils.hpp"

#include <atomic>
#include <ctime>
#include <limits>

namespace quorvane::infrastructure {

std::string YearAt(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return std::to_string(static_cast<long long>(tm.tm_year) + 1900);
}

namespace {
std::atomic<WallClock> g_clock{nullptr};
}  // namespace

void SetClock(WallClock clock) { g_clock.store(clock, std::memory_order_release); }

std::chrono::system_clock::time_point Now() {
    WallClock clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : std::chrono::system_clock::now();
}

// The year changes only with the second: each thread keeps the year of the
// last second it asked about, so a request in the same second as the one
// before costs no time-zone conversion.
std::string GetCurrentYear() {
    const auto now = Now();
    const std::time_t second = std::chrono::system_clock::to_time_t(now);
    thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
    thread_local std::string cached_year;
    if (second != cached_second) {
        cached_year = YearAt(now);
        cached_second = second;
    }
    return cached_year;
}

std::int64_t GetPrevPagePokemons(std::int64_t n) { return n < 10 ? n : n - 10; }

std::int64_t GetNextPagePokemons(std::int64_t n) {
    // Unsigned arithmetic wraps where signed overflow would be undefined.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + 10u);
}

}  // namespace quorvane::infrastructure

#include "internal/infrastructure/TemplateUtils.hpp"

#include <atomic>
#include <ctime>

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

std::string GetCurrentYear() { return YearAt(Now()); }

std::int64_t GetPrevPagePokemons(std::int64_t n) { return n < 10 ? n : n - 10; }

std::int64_t GetNextPagePokemons(std::int64_t n) {
    // Unsigned arithmetic wraps where signed overflow would be undefined.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + 10u);
}

}  // namespace quorvane::infrastructure

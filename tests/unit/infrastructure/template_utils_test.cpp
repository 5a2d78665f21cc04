#include "internal/infrastructure/TemplateUtils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

using namespace quorvane::infrastructure;

TEST(TemplateUtils, PageArithmetic) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t in, prev, next;
    } cases[] = {
        {0, 0, 10},        {9, 9, 19},          {10, 0, 20},
        {11, 1, 21},       {25, 15, 35},        {-5, -5, 5},
        {-3, -3, 7},       {kMin, kMin, kMin + 10},
        {kMax, kMax - 10, kMin + 9},  // the sum wraps as 64-bit arithmetic does
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetPrevPagePokemons(c.in), c.prev) << c.in;
        EXPECT_EQ(GetNextPagePokemons(c.in), c.next) << c.in;
    }
}

// A zone nine hours east of UTC: just after local midnight on 1 January the
// year has turned locally but not yet in UTC.
TEST(TemplateUtils, YearIsLocal) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "XST-9", 1);
    tzset();
    // 2026-12-31T15:30:00Z is 2027-01-01 00:30 at UTC+9.
    auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + std::chrono::hours(15) +
             std::chrono::minutes(30);
    EXPECT_EQ(YearAt(t), "2027");
    EXPECT_EQ(YearAt(t - std::chrono::hours(1)), "2026");
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(YearAt(t), "2026");
    EXPECT_EQ(GetCurrentYear(), YearAt(std::chrono::system_clock::now()));
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

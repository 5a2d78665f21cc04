// The three helpers the page templates may call.
//
//   GetCurrentYear()          "2026": the year now, in the local time zone
//   GetPrevPagePokemons(25)   15     (n < 10 gives n itself, negatives too)
//   GetNextPagePokemons(0)    10     (n + 10, wrapping as 64-bit two's complement)
//
// They are safe to call from any thread. GetCurrentYear reads the wall clock
// through Now(), which a test may replace, and keeps per thread only the year
// of the last second it was asked about:
//
//   infrastructure::SetClock([] { return fixed_time.load(); });   // a plain function
//   ...
//   infrastructure::SetClock(nullptr);                            // the system clock again
//
// Errors: none; these cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::infrastructure {

std::string GetCurrentYear();

// The wall clock that GetCurrentYear reads: the system clock unless a test
// set another with SetClock (nullptr restores it). Safe from any thread.
using WallClock = std::chrono::system_clock::time_point (*)();
void SetClock(WallClock clock);
std::chrono::system_clock::time_point Now();

// The year of `t` in the local time zone, in decimal digits.
std::string YearAt(std::chrono::system_clock::time_point t);

std::int64_t GetPrevPagePokemons(std::int64_t n);
std::int64_t GetNextPagePokemons(std::int64_t n);

}  // namespace quorvane::infrastructure

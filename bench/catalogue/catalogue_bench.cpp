// GetPokemons calls, measured:
//   catalogue_bench URL [ROUNDS [CLIENTS [MAX_IN_FLIGHT]]]
// CLIENTS coroutines (default 1) each make ROUNDS calls (default 1) one after
// another, on a pool of 4 threads; MAX_IN_FLIGHT sets the client's bound on
// requests on the wire (default: the client's own).
// stderr, last line: "entries=N empty_name=E wall_s=W cpu_s=C maxrss_kb=R"
// (failure lines go to stdout, as in the server); with more than one call a
// line before it gives the calls per second and their p50, p99 and slowest.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "httpclient/client.hpp"
#include "internal/domain/quorvane/Provider.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: catalogue_bench URL [ROUNDS [CLIENTS [MAX_IN_FLIGHT]]]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int clients = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    if (argc > 4) httpclient::SetMaxInFlight(std::atol(argv[4]));
    httpclient::SetOverallTimeout(std::chrono::seconds(30));

    std::mutex mu;
    std::vector<double> took;
    quorvane::Pokemons last;
    auto t0 = Clock::now();
    {
        asio::thread_pool pool(4);
        for (int c = 0; c < clients; ++c)
            asio::co_spawn(
                pool,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < rounds; ++i) {
                        auto r0 = Clock::now();
                        auto call = quorvane::GetPokemons(url);
                        quorvane::Pokemons p = co_await std::move(call);
                        double d = std::chrono::duration<double>(Clock::now() - r0).count();
                        std::lock_guard lock(mu);
                        took.push_back(d);
                        last = std::move(p);
                    }
                },
                asio::detached);
        pool.join();
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (took.size() > 1) {
        std::sort(took.begin(), took.end());
        std::fprintf(stderr, "calls=%zu per_s=%.1f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", took.size(),
                     took.size() / wall, took[took.size() / 2] * 1e3, took[took.size() * 99 / 100] * 1e3,
                     took.back() * 1e3);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    std::fprintf(stderr, "entries=%zu empty_name=%zu wall_s=%.3f cpu_s=%.3f maxrss_kb=%ld\n", last.PokemonMap.size(),
                 last.PokemonMap.count(""), wall, cpu, ru.ru_maxrss);
    return 0;
}

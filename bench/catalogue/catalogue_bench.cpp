// GetPokemons calls, measured: catalogue_bench URL [ROUNDS]
// stderr, last line: "entries=N failures=F wall_s=W cpu_s=C maxrss_kb=R"
// (failure lines go to stdout, as in the server); with ROUNDS > 1 the calls
// run one after another and a line before it gives their p50, p99 and
// slowest.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "httpclient/client.hpp"
#include "internal/domain/quorvane/Provider.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: catalogue_bench URL [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
    httpclient::SetOverallTimeout(std::chrono::seconds(30));
    auto t0 = std::chrono::steady_clock::now();
    quorvane::Pokemons p;
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        auto r0 = std::chrono::steady_clock::now();
        p = quorvane::GetPokemonsBlocking(argv[1]);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count());
    }
    if (rounds > 1) {
        std::sort(took.begin(), took.end());
        std::fprintf(stderr, "rounds=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", rounds, took[took.size() / 2] * 1e3,
                     took[took.size() * 99 / 100] * 1e3, took.back() * 1e3);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    size_t empty = p.PokemonMap.count("");
    std::fprintf(stderr, "entries=%zu empty_name=%zu wall_s=%.3f cpu_s=%.3f maxrss_kb=%ld\n",
                 p.PokemonMap.size(), empty, wall, cpu, ru.ru_maxrss);
    return 0;
}

// One GetPokemons call, measured: catalogue_bench URL
// stderr, last line: "entries=N failures=F wall_s=W cpu_s=C maxrss_kb=R"
// (failure lines go to stdout, as in the server).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "httpclient/client.hpp"
#include "internal/domain/quorvane/Provider.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: catalogue_bench URL\n");
        return 2;
    }
    httpclient::SetOverallTimeout(std::chrono::seconds(30));
    auto t0 = std::chrono::steady_clock::now();
    quorvane::Pokemons p = quorvane::GetPokemonsBlocking(argv[1]);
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

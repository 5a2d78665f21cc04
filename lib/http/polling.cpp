// A pool thread that polls its context for a while before it sleeps
// (ServerOptions::poll_before_sleep), so that a client's next request does
// not wait for an idle CPU to wake up. It stays because it pays: "/" (721 KB,
// identity) against a build with poll_before_sleep = 0, each as a ratio to
// nginx in the round next to it, medians of 6 alternating 4 s rounds
// (AB_CONNS=N AB_ROUNDS=6 AB_SECONDS=4 bench/site/ab.sh poll=B nopoll=B0, on
// the shared, loaded machine): 1 connection 1.26 vs 1.09 (+16%), 32
// connections 1.02 vs 0.77 (+32%), 256 connections 0.83 vs 0.73 (+14%).
#include "http/server_impl.hpp"

#include <algorithm>
#include <chrono>

namespace httpserver {

// Runs `ctx` until it is stopped or out of work. Once nothing is ready it
// polls for up to `spin` before it sleeps: a client's next request is then
// taken at once, not after the wake-up of a CPU that went idle (35-40 us on
// a virtual machine, about a tenth of a 721 KB answer's round trip on
// loopback). A poll that ran out with nothing to do makes the thread sleep at
// once through the next 1, 2, 4 ... 64 times it runs dry, so sparse traffic
// costs next to no polling; a poll that finds work ends that.
void run_polling(asio::io_context& ctx, std::chrono::microseconds spin) {
    using clock = std::chrono::steady_clock;
    unsigned misses = 0;  // polls in a row that found nothing, at most 7
    unsigned skip = 0;    // dry stretches left to sleep through without polling
    for (;;) {
        while (ctx.poll() != 0) {
        }
        if (ctx.stopped()) return;
        if (skip > 0) {
            --skip;
        } else {
            bool found = false;
            for (const auto until = clock::now() + spin; !found && clock::now() < until;) {
                found = ctx.poll() != 0;
                if (ctx.stopped()) return;
            }
            if (found) {
                misses = 0;
                continue;
            }
            misses = std::min(misses + 1, 7u);
            skip = (1u << misses) >> 1;
        }
        if (ctx.run_one() == 0) return;  // sleeps until a handler is ready, runs it
    }
}

}  // namespace httpserver

// Replacing a pool thread that has held a burst of connections, once they
// have all ended, so that its context's records, its timer queue and its
// allocator cache go back to the system (ServerOptions::recycle_after). It
// stays because it pays on the memory a burst leaves: 10,000 idle
// keep-alive connections, then all closed (bench/reliability/run.sh idle,
// 15 CPUs, 3 alternating runs each against a build with recycle_after = 0),
// RSS after over before 1.058, 1.038, 1.033 against 1.321, 1.289, 1.316
// (median RSS after 17.6 MB against 22.2 MB). Bursts that stay below
// recycle_after connections a thread (run.sh burst: 300 connections over
// 15 threads) never trigger it, and measured the same with and without.
#include "http/server_impl.hpp"

#include "log/log.hpp"

#include <algorithm>

namespace httpserver {

// On the acceptor's thread, asked for when `w`'s last connection ended after
// a burst: a fresh worker takes its place in the hand-out, and `w` ends once
// nothing is left on its context.
void Server::Impl::replace(Worker* w) {
    auto slot = std::find_if(pool.begin(), pool.end(), [w](const auto& p) { return p.get() == w; });
    if (slot == pool.end()) return;
    {
        std::lock_guard lk(mu);
        // A connection that began on it since: ask again when that one ends.
        // One still on its way there begins before the old context can end
        // (it counts as the context's work), and is served there.
        if (shutting_down || w->conns != 0) {
            w->retiring = false;
            return;
        }
    }
    std::shared_ptr<Worker> fresh;
    try {
        fresh = std::make_shared<Worker>(make_context());
        start(*fresh);
    } catch (const std::exception& e) {
        // Out of descriptors or threads: keep this one until its next burst.
        qvlog::Print(std::string("http: cannot replace a server thread: ") + e.what());
        std::lock_guard lk(mu);
        w->retiring = false;
        w->peak = 0;
        return;
    }
    std::shared_ptr<Worker> old = std::move(*slot);
    *slot = std::move(fresh);
    {
        std::lock_guard lk(mu);
        retired.push_back(old);
        ++replaced;
    }
    // Its run() returns once it has nothing left to do. Released under
    // ctx_mu: that thread may see the work run out before this call has
    // finished with the context, and must not destroy the context until then.
    std::lock_guard lk(old->ctx_mu);
    old->work.reset();
}

// On the acceptor's thread, once `w`'s thread has ended its context: joins
// the thread (whose exit frees its allocator cache), then gives the freed
// heap back to the system when no other replaced thread is still ending.
void Server::Impl::reap(Worker* w) {
    std::shared_ptr<Worker> done;
    bool last;
    {
        std::lock_guard lk(mu);
        auto it = std::find_if(retired.begin(), retired.end(), [w](const auto& p) { return p.get() == w; });
        if (it == retired.end()) return;
        done = std::move(*it);
        retired.erase(it);
        last = retired.empty();
    }
    done->thread.join();
    done.reset();
    if (last) trim_heap();
}

}  // namespace httpserver

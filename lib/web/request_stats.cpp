#include "web/request_stats.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace web {

namespace {

using Counter = std::atomic<std::uint64_t>;

// Only the owning thread writes a counter, so an increment is a relaxed load
// and store; snapshots read them relaxed from other threads.
inline void bump(Counter& c, std::uint64_t by) { c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); }

struct Slot {
    const std::string* route = nullptr;  // interned, lives for the process
    int code = 0;
    Counter count{0}, bytes{0}, ns{0};
    std::array<Counter, kDurationBounds.size() + 1> buckets{};
};

struct Block {
    std::array<Slot, kSlotsPerThread> slots;
    // Slots [0, used) are keyed; a slot's key is written before `used` is
    // raised past it (release), and read after `used` (acquire).
    std::atomic<std::size_t> used{0};
    Counter uncounted{0};
};

struct Totals {
    std::uint64_t count = 0, bytes = 0, ns = 0;
    std::array<std::uint64_t, kDurationBounds.size() + 1> buckets{};
};

struct Registry {
    std::mutex mu;
    std::deque<Block> blocks;     // never shrinks: addresses stay valid
    std::vector<Block*> free;     // emptied blocks of threads that ended
    std::set<std::string> names;  // interned route names
    // What the threads that ended had counted.
    std::map<std::pair<const std::string*, int>, Totals> retired;
    std::uint64_t retired_uncounted = 0;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may count while the process exits
    return *r;
}

// Moves a block's counts into the registry's totals and empties it for the
// next thread (under the registry's lock; the block's thread has ended).
void retire(Registry& r, Block& b) {
    const std::size_t used = b.used.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i) {
        Slot& s = b.slots[i];
        Totals& t = r.retired[{s.route, s.code}];
        t.count += s.count.exchange(0, std::memory_order_relaxed);
        t.bytes += s.bytes.exchange(0, std::memory_order_relaxed);
        t.ns += s.ns.exchange(0, std::memory_order_relaxed);
        for (std::size_t k = 0; k < t.buckets.size(); ++k)
            t.buckets[k] += s.buckets[k].exchange(0, std::memory_order_relaxed);
    }
    r.retired_uncounted += b.uncounted.exchange(0, std::memory_order_relaxed);
    b.used.store(0, std::memory_order_relaxed);
}

// The calling thread's block, taken on first use and handed back, emptied,
// when the thread ends.
struct Holder {
    Block* block = nullptr;
    ~Holder() {
        if (!block) return;
        Registry& r = registry();
        std::lock_guard lk(r.mu);
        retire(r, *block);
        r.free.push_back(block);
    }
};

[[gnu::noinline]] Block& my_block() {
    thread_local Holder holder;
    if (!holder.block) {
        Registry& r = registry();
        std::lock_guard lk(r.mu);
        if (!r.free.empty()) {
            holder.block = r.free.back();
            r.free.pop_back();
        } else {
            holder.block = &r.blocks.emplace_back();
        }
    }
    return *holder.block;
}

const std::string* intern(std::string_view route) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    return &*r.names.emplace(route).first;
}

std::size_t bucket_of(std::int64_t ns) {
    const double s = static_cast<double>(ns) / 1e9;
    return static_cast<std::size_t>(std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), s) -
                                    kDurationBounds.begin());
}

}  // namespace

void CountRequest(std::string_view route, int code, std::int64_t duration_ns, std::size_t body_bytes) {
    Block& b = my_block();
    const std::size_t used = b.used.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < used; ++i) {
        if (b.slots[i].code == code && *b.slots[i].route == route) {
            slot = &b.slots[i];
            break;
        }
    }
    if (!slot) {
        if (used == kSlotsPerThread) {
            bump(b.uncounted, 1);
            return;
        }
        slot = &b.slots[used];
        slot->route = intern(route);
        slot->code = code;
        b.used.store(used + 1, std::memory_order_release);
    }
    if (duration_ns < 0) duration_ns = 0;
    bump(slot->count, 1);
    bump(slot->bytes, body_bytes);
    bump(slot->ns, static_cast<std::uint64_t>(duration_ns));
    bump(slot->buckets[bucket_of(duration_ns)], 1);
}

std::vector<RouteCodeStats> RequestStatsSnapshot() {
    std::map<std::pair<std::string, int>, RouteCodeStats> sums;
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& [key, v] : r.retired) {
        RouteCodeStats& t = sums[{*key.first, key.second}];
        t.route = *key.first;
        t.code = key.second;
        t.count += v.count;
        t.body_bytes += v.bytes;
        t.duration_ns += v.ns;
        for (std::size_t k = 0; k < t.buckets.size(); ++k) t.buckets[k] += v.buckets[k];
    }
    for (Block& b : r.blocks) {
        const std::size_t used = b.used.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < used; ++i) {
            const Slot& s = b.slots[i];
            RouteCodeStats& t = sums[{*s.route, s.code}];
            t.route = *s.route;
            t.code = s.code;
            t.count += s.count.load(std::memory_order_relaxed);
            t.body_bytes += s.bytes.load(std::memory_order_relaxed);
            t.duration_ns += s.ns.load(std::memory_order_relaxed);
            for (std::size_t k = 0; k < t.buckets.size(); ++k)
                t.buckets[k] += s.buckets[k].load(std::memory_order_relaxed);
        }
    }
    std::vector<RouteCodeStats> out;
    out.reserve(sums.size());
    for (auto& [key, v] : sums) out.push_back(std::move(v));
    return out;
}

std::uint64_t RequestsUncounted() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    std::uint64_t n = r.retired_uncounted;
    for (Block& b : r.blocks) n += b.uncounted.load(std::memory_order_relaxed);
    return n;
}

}  // namespace web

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

// Adds are atomic, so a block counts right whichever thread adds to it; its
// owner's adds stay on cache lines no other thread writes.
inline void Bump(Counter& c, std::uint64_t by) { c.fetch_add(by, std::memory_order_relaxed); }

struct Slot {
    const std::string* route = nullptr;  // interned, lives for the process
    int code = 0;
    Counter count{0}, bytes{0}, ns{0};
    std::array<Counter, kDurationBounds.size() + 1> buckets{};
};

struct Block {
    std::array<Slot, kSlotsPerThread> slots;
    // Slots [0, used) are keyed; a slot is keyed under the registry's lock
    // before `used` is raised past it (release), and read after `used`
    // (acquire). A keyed slot keeps its key for the process.
    std::atomic<std::size_t> used{0};
    Counter uncounted{0};
};

struct Registry {
    std::mutex mu;
    std::deque<Block> blocks;     // never shrinks: addresses stay valid
    std::vector<Block*> free;     // blocks of threads that ended, counts kept
    std::set<std::string> names;  // interned route names
};

Registry& GlobalRegistry() {
    static Registry* r = new Registry;  // never destroyed: threads may count while the process exits
    return *r;
}

// The calling thread's block, taken on first use and handed on, counts and
// keys as they stand, to the next thread that starts counting once this one
// ends: the sums keep what it counted, and blocks do not pile up as the
// server replaces its threads.
struct Holder {
    Block* block = nullptr;
    ~Holder() {
        if (!block) return;
        Registry& r = GlobalRegistry();
        std::lock_guard lk(r.mu);
        r.free.push_back(block);
    }
};

// A thread_local is read here, outside any coroutine; even a caller that kept
// the address past a move to another thread would count into a live block.
Block& MyBlock() {
    thread_local Holder holder;
    if (!holder.block) {
        Registry& r = GlobalRegistry();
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

Slot* FindSlot(Block& b, std::size_t from, std::size_t to, std::string_view route, int code) {
    for (std::size_t i = from; i < to; ++i)
        if (b.slots[i].code == code && *b.slots[i].route == route) return &b.slots[i];
    return nullptr;
}

// The slot of (route, code) in `b`, keyed now when it has none; null when
// every slot holds another key.
Slot* SlotFor(Block& b, std::string_view route, int code) {
    const std::size_t seen = b.used.load(std::memory_order_acquire);
    if (Slot* s = FindSlot(b, 0, seen, route, code)) return s;
    Registry& r = GlobalRegistry();
    std::lock_guard lk(r.mu);
    const std::size_t used = b.used.load(std::memory_order_relaxed);
    if (Slot* s = FindSlot(b, seen, used, route, code)) return s;
    if (used == kSlotsPerThread) return nullptr;
    Slot& s = b.slots[used];
    s.route = &*r.names.emplace(route).first;
    s.code = code;
    b.used.store(used + 1, std::memory_order_release);
    return &s;
}

std::size_t BucketOf(std::int64_t ns) {
    const double s = static_cast<double>(ns) / 1e9;
    return static_cast<std::size_t>(std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), s) -
                                    kDurationBounds.begin());
}

}  // namespace

void CountRequest(std::string_view route, int code, std::int64_t duration_ns, std::size_t body_bytes) {
    Block& b = MyBlock();
    Slot* slot = SlotFor(b, route, code);
    if (!slot) {
        Bump(b.uncounted, 1);
        return;
    }
    if (duration_ns < 0) duration_ns = 0;
    Bump(slot->count, 1);
    Bump(slot->bytes, body_bytes);
    Bump(slot->ns, static_cast<std::uint64_t>(duration_ns));
    Bump(slot->buckets[BucketOf(duration_ns)], 1);
}

std::vector<RouteCodeStats> RequestStatsSnapshot() {
    std::map<std::pair<std::string, int>, RouteCodeStats> sums;
    Registry& r = GlobalRegistry();
    std::lock_guard lk(r.mu);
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
    Registry& r = GlobalRegistry();
    std::lock_guard lk(r.mu);
    std::uint64_t n = 0;
    for (Block& b : r.blocks) n += b.uncounted.load(std::memory_order_relaxed);
    return n;
}

}  // namespace web

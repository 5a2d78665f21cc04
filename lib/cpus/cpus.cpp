/*
 * Works out a CPU count from two independent limits, the affinity mask and the cgroup v2 quota,
 * and takes the smaller. Each has a fallback when it cannot be read: Allowed ends at 1 or more,
 * the quota at the largest unsigned value, which leaves the minimum to the other.
 */
#include "cpus/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <thread>

namespace cpus {

unsigned Allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

unsigned QuotaFrom(const std::string& selfCgroup, const std::string& root) {
    unsigned best = std::numeric_limits<unsigned>::max();
    std::ifstream self(selfCgroup);
    std::string line, path;
    while (std::getline(self, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    // Without a "0::" line path is still empty, and the result is no limit.
    if (path.empty() || path[0] != '/') return best;
    // From the process's own cgroup up to the root: a parent's quota bounds
    // every cgroup below it.
    for (;;) {
        std::ifstream f(root + (path == "/" ? std::string() : path) + "/cpu.max");
        std::string quota;
        unsigned long long period = 0;
        // "150000 100000" gives (150000 + 99999) / 100000 = 2 CPUs; "max" leaves best as it was.
        if (f >> quota >> period && quota != "max" && period > 0) {
            unsigned long long q = 0;
            auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
            if (ec == std::errc() && end == quota.data() + quota.size() && q > 0)
                best = static_cast<unsigned>(
                    std::min<unsigned long long>(best, std::max<unsigned long long>(1, (q + period - 1) / period)));
        }
        // "/a/b" is followed by "/a" and then "/", whose own cpu.max is read before the loop ends.
        if (path == "/") break;
        const auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return best;
}

unsigned Quota() { return QuotaFrom("/proc/self/cgroup", "/sys/fs/cgroup"); }

unsigned Usable() { return std::min(Allowed(), Quota()); }

}  // namespace cpus

/*
 * Gathers CPU, memory, thread, descriptor and start-time figures of the calling process into a
 * plain struct, then writes them as metric families. ReadProcessStats takes each group from its
 * own source and sets that group's valid flag only once the source was read, so one failure leaves
 * the other groups intact. WriteProcessStats goes by those flags and skips what is unset. Nothing
 * is cached: each call to ReadProcessStats reads the sources again.
 */
#include "admin/process_stats.hpp"

#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace admin {

namespace {

// A file that does not open gives an empty string, which the parsers below reject like malformed
// text.
std::string read_small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole token must be digits: "12x" stops short of the end and "-1" has no unsigned form, so
// both give false.
bool to_u64(std::string_view s, std::uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The start tick count of /proc/self/stat counts from boot, as
// CLOCK_BOOTTIME does; the wall clock less the time since then gives the
// start as a date, without /proc/stat (hidden by ProcSubset=pid).
bool start_seconds(std::uint64_t start_ticks, long ticks, double& out) {
    timespec boot{}, wall{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) return false;
    const double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    const double now = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
    // With 500 s since boot, 20000 start ticks and 100 ticks a second, the process began 200 s
    // after boot, so the result is the wall clock less 300 s.
    out = now - (since_boot - static_cast<double>(start_ticks) / static_cast<double>(ticks));
    return true;
}

}  // namespace

bool ParseStat(std::string_view line, StatFields& out) {
    // "pid (comm) state ppid ...": the name ends at the last ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = line.substr(close + 1);
    // Fields after the name, counted from 3 (state) as proc(5) numbers them.
    std::uint64_t values[23] = {};
    int field = 3;
    std::size_t i = 0;
    while (i < rest.size() && field <= 22) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j == i) break;
        std::string_view tok = rest.substr(i, j - i);
        // Only the fields used must be unsigned numbers; others, such as the state letter or a
        // negative value, are skipped unparsed.
        if (field == 14 || field == 15 || field == 20 || field == 22) {
            if (!to_u64(tok, values[field])) return false;
        }
        ++field;
        i = j;
    }
    // field passes 22 only once the start ticks were read. A shorter line is rejected here, before
    // out is touched.
    if (field <= 22) return false;
    out.utime_ticks = values[14];
    out.stime_ticks = values[15];
    out.threads = values[20];
    out.start_ticks = values[22];
    return true;
}

ProcessStats ReadProcessStats() {
    ProcessStats p;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    StatFields st;
    // ticks divides both the CPU time and the start time, so a failed sysconf (-1) must not get
    // past this test.
    if (ticks > 0 && ParseStat(read_small_file("/proc/self/stat"), st)) {
        p.cpu_valid = true;
        // 250 user and 50 system ticks at 100 a second give 3.0 s.
        p.cpu_seconds = static_cast<double>(st.utime_ticks + st.stime_ticks) / static_cast<double>(ticks);
        p.threads_valid = true;
        p.threads = st.threads;
        p.start_valid = start_seconds(st.start_ticks, ticks, p.start_time_seconds);
    }
    std::uint64_t size_pages = 0, resident_pages = 0;
    {
        std::string statm = read_small_file("/proc/self/statm");
        std::istringstream in(statm);
        const long page = ::sysconf(_SC_PAGESIZE);
        // The first two numbers of statm count pages, not bytes: 300 resident pages of 4096 bytes
        // give 1228800.
        if (page > 0 && (in >> size_pages >> resident_pages)) {
            p.memory_valid = true;
            p.virtual_bytes = size_pages * static_cast<std::uint64_t>(page);
            p.resident_bytes = resident_pages * static_cast<std::uint64_t>(page);
        }
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (dirent* e = ::readdir(d)) {
            // Descriptors are listed by number, so the leading dot drops just "." and "..".
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        p.fds_valid = true;
        p.open_fds = n > 0 ? n - 1 : 0;  // less the directory's own descriptor
    }
    rlimit rl{};
    // An unlimited soft limit has no number to report, so max_fds stays invalid.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        p.max_fds_valid = true;
        p.max_fds = rl.rlim_cur;
    }
    return p;
}

void WriteProcessStats(Exposition& out, const ProcessStats& p) {
    auto gauge = [&](bool valid, std::string_view name, std::string_view help, std::string_view type,
                     double v) {
        // Returning before Family keeps a header from being written without its sample.
        if (!valid) return;
        out.Family(name, help, type);
        out.Sample(name, {}, v);
    };
    gauge(p.cpu_valid, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
          p.cpu_seconds);
    gauge(p.fds_valid, "process_open_fds", "Number of open file descriptors.", "gauge",
          static_cast<double>(p.open_fds));
    gauge(p.max_fds_valid, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
          static_cast<double>(p.max_fds));
    gauge(p.memory_valid, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
          static_cast<double>(p.virtual_bytes));
    gauge(p.memory_valid, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
          static_cast<double>(p.resident_bytes));
    gauge(p.start_valid, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          "gauge", p.start_time_seconds);
    gauge(p.threads_valid, "process_threads", "Number of OS threads in the process.", "gauge",
          static_cast<double>(p.threads));
}

}  // namespace admin

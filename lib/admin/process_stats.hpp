// admin/process_stats.hpp: the process metrics a Prometheus client library
// exports, read from /proc on each call.
//
//   admin::ProcessStats p = admin::ReadProcessStats();
//   admin::Exposition out;
//   admin::WriteProcessStats(out, p);
//     process_cpu_seconds_total        user + system CPU time (/proc/self/stat)
//     process_start_time_seconds       start, seconds since the epoch (the
//                                      start ticks against CLOCK_BOOTTIME)
//     process_resident_memory_bytes    resident set (/proc/self/statm)
//     process_virtual_memory_bytes     virtual size (/proc/self/statm)
//     process_open_fds                 entries of /proc/self/fd
//     process_max_fds                  RLIMIT_NOFILE's soft limit
//     process_threads                  threads (/proc/self/stat)
// A value that cannot be read is left out (valid false), never guessed.
//
// Errors: none; what cannot be read is left out, and ParseStat gives false
// for a line it cannot read.
#pragma once

#include "admin/exposition.hpp"

#include <cstdint>
#include <string_view>

namespace admin {

struct ProcessStats {
    bool cpu_valid = false, start_valid = false, memory_valid = false, fds_valid = false, max_fds_valid = false,
         threads_valid = false;
    double cpu_seconds = 0;
    double start_time_seconds = 0;
    std::uint64_t resident_bytes = 0, virtual_bytes = 0;
    std::uint64_t open_fds = 0, max_fds = 0, threads = 0;
};

ProcessStats ReadProcessStats();

// The fields of a /proc/PID/stat line that ReadProcessStats uses; false when
// the text is not of that shape. The command name may hold blanks and ")".
struct StatFields {
    std::uint64_t utime_ticks = 0, stime_ticks = 0, threads = 0, start_ticks = 0;
};
bool ParseStat(std::string_view line, StatFields& out);

void WriteProcessStats(Exposition& out, const ProcessStats& p);

}  // namespace admin

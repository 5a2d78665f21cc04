// How many CPUs this process may keep busy, for sizing thread pools.
//
//   unsigned n = cpus::Usable();   // min(Allowed(), Quota())
//
// Errors: none; what cannot be read counts as no limit (Quota) or as the
// machine's CPUs (Allowed), and every call returns at least 1.
#pragma once

#include <string>

namespace cpus {

// The CPUs of the process's affinity mask (the machine's when it cannot be read).
unsigned Allowed();

// The CPU time the cgroups of the process allow, in whole CPUs rounded up:
// the smallest cgroup v2 `cpu.max` quota of its cgroup and those above it.
// UINT_MAX when none sets a quota or none can be read.
unsigned Quota();

// Quota() read from `selfCgroup` (the form of /proc/self/cgroup) and a
// cgroup v2 hierarchy mounted at `root` (/sys/fs/cgroup).
unsigned QuotaFrom(const std::string& selfCgroup, const std::string& root);

// The smaller of Allowed() and Quota().
unsigned Usable();

}  // namespace cpus

// The cgroup quota as read from a hierarchy made in a temporary folder.
#include "cpus/cpus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// The largest value stands for "no quota", so every real quota compares smaller.
constexpr unsigned kNone = std::numeric_limits<unsigned>::max();

// A cgroup tree under a fresh folder: cpu.max contents by cgroup path.
struct Tree {
    explicit Tree(const std::map<std::string, std::string>& cpuMax) {
        root = fs::temp_directory_path() / ("cpus-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (auto& [path, content] : cpuMax) {
            // The strings are concatenated because the cgroup paths begin with '/', and joining an
            // absolute path with the path operator would discard the root. An empty key puts
            // cpu.max in the root itself.
            fs::create_directories(root.string() + path);
            std::ofstream(root.string() + path + "/cpu.max") << content;
        }
    }
    ~Tree() { fs::remove_all(root); }
    unsigned Quota(const std::string& self) {
        // The stream is a temporary, so the file is closed and complete before QuotaFrom reads it.
        std::ofstream(root / "self") << self;
        return cpus::QuotaFrom((root / "self").string(), root.string());
    }
    fs::path root;
};

}  // namespace

TEST(CPUs, QuotaIsTheSmallestOnThePathToTheRoot) {
    // Each quota is divided by its period and rounded up: 150000 / 100000 = 1.5 gives 2, and 1000
    // / 100000 = 0.01 gives 1.
    struct Case {
        const char* name;
        std::map<std::string, std::string> cpuMax;
        std::string self;
        unsigned want;
    } cases[] = {
        {"no quota", {{"/a/b", "max 100000\n"}, {"/a", "max 100000\n"}}, "0::/a/b\n", kNone},
        {"own, rounded up", {{"/a/b", "150000 100000\n"}}, "0::/a/b\n", 2},
        {"a parent's is smaller", {{"/a/b", "400000 100000\n"}, {"/a", "200000 100000\n"}}, "0::/a/b\n", 2},
        {"the root's counts", {{"/a", "max 100000\n"}, {"", "300000 100000\n"}}, "0::/a\n", 3},
        {"a sliver is one CPU", {{"/a", "1000 100000\n"}}, "0::/a\n", 1},
        {"unreadable values pass", {{"/a", "lots 100000\n"}, {"/a/b", "5x 100000\n"}}, "0::/a/b\n", kNone},
        {"zero period passes", {{"/a", "100000 0\n"}}, "0::/a\n", kNone},
        {"cgroup v1 only", {{"/a", "100000 100000\n"}}, "4:cpu,cpuacct:/a\n", kNone},
        {"v2 line among v1 lines", {{"/a", "200000 100000\n"}}, "4:cpu:/x\n0::/a\n", 2},
    };
    for (auto& c : cases) {
        // All trees use the same folder name, so each must be destroyed before the next is built,
        // as the loop's scope ensures.
        Tree t(c.cpuMax);
        EXPECT_EQ(t.Quota(c.self), c.want) << c.name;
    }
    // A missing cgroup file means no quota, not a failure.
    EXPECT_EQ(cpus::QuotaFrom("/nonexistent/self/cgroup", "/sys/fs/cgroup"), kNone);
}

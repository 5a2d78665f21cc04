// tmpl/load.cpp: the directory walk and file reading behind loading a set,
// with the error texts of Go's os package.
#include "tmpl/load.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "path/clean.hpp"
#include "unicase/case.hpp"

namespace tmpl {

namespace {

// Go's syscall error strings are the C library texts, lower-cased at the start.
std::string errno_text(int e) { return unicase::LowerInitial(std::strerror(e)); }

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a shorter s the subtraction would wrap and substr would
    // throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Tests the whole path before descending, so a directory precedes its contents in out and is still
// listed when it cannot be opened.
void collect(const std::string& path, bool is_dir, std::string_view suffix, std::vector<std::string>& out) {
    if (ends_with(path, suffix)) out.push_back(path);
    if (!is_dir) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    // Names are gathered and the stream closed before recursing, so a deep tree holds only one
    // directory open at a time.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        // Clean drops a doubled slash or leading "./": root "web/" and name "a" give "web/a".
        std::string child = qvpath::Clean(path + "/" + n);
        struct stat st;
        // lstat reports a link itself, not its target, so link cycles cannot trap the recursion.
        if (::lstat(child.c_str(), &st) != 0) continue;
        collect(child, S_ISDIR(st.st_mode), suffix, out);
    }
}

}  // namespace

std::vector<std::string> walk_template_files(const std::string& root, std::string_view suffix) {
    std::vector<std::string> out;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return out;
    collect(root, S_ISDIR(st.st_mode), suffix, out);
    return out;
}

std::string read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        const int e = errno;
        return "open " + path + ": " + errno_text(e);
    }
    // A failed open leaves out untouched; a failed read leaves the bytes read so far.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = "read " + path + ": " + errno_text(errno);
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

std::string clean_path(std::string_view p) { return qvpath::Clean(p); }

std::string base_name(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // Only slashes reach here as "/"; "a/b//" has become "a/b" and yields "b".
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return std::string(p);
}

std::string load_files(Set& set, const std::vector<std::string>& files) {
    if (files.empty()) return "template: no files named in call to ParseFiles";
    std::string text;
    for (auto& f : files) {
        // The first error stops the loop, with earlier files already added to set.
        if (std::string err = read_file(f, text); !err.empty()) return err;
        // Directories are dropped, so "a/x.gohtml" and "b/x.gohtml" are both added as "x.gohtml".
        if (std::string err = set.add_text(base_name(f), text); !err.empty()) return err;
    }
    return {};
}

}  // namespace tmpl

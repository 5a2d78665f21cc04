// Finding template files under a root and parsing a file list into a set.
#include "gotemplate/load.hpp"
#include "path/clean.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gotemplate {

std::string clean_path(std::string_view p) { return qvpath::Clean(p); }

// An empty path gives ".", and a path of slashes alone gives "/". Other trailing slashes are
// dropped first, so "a/b.gohtml/" gives "b.gohtml".
std::string base_name(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto k = p.rfind('/');
    if (k != std::string_view::npos) p = p.substr(k + 1);
    return std::string(p);
}

static void walk(const std::string& path, bool is_root, std::string_view suffix, std::vector<std::string>& out) {
    // Reported first, whatever it is.
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(path);
    // lstat describes a link itself, not its target, so a link that points back up the tree cannot
    // make the recursion endless.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;  // error reported and skipped
    (void)is_root;
    if (!S_ISDIR(st.st_mode)) return;  // links are never entered
    DIR* d = opendir(path.c_str());
    if (!d) return;
    // The names are copied and the directory closed before recursing, so a deep tree does not hold
    // one open handle per level.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the result the same on each run.
    std::sort(names.begin(), names.end());
    for (auto& n : names) walk(clean_path(path + "/" + n), false, suffix, out);
}

std::vector<std::string> walk_template_files(const std::string& root, std::string_view suffix) {
    std::vector<std::string> out;
    walk(root, true, suffix, out);
    return out;
}

// Go's texts of system errors are the C library's with a lower-case start
// ("is a directory", "no such file or directory", "permission denied").
static std::string go_errno_text(int e) {
    std::string s = std::strerror(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

// Opening a directory for reading works on Linux and the first read then fails, which is why that
// error starts with "read" and not "open". When open fails, out is untouched; when a later read
// fails, it holds what was read so far.
bool read_file(const std::string& path, std::string& out, std::string* err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = "open " + path + ": " + go_errno_text(errno);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so it is simply tried again.
            if (errno == EINTR) continue;
            // errno is turned into text before close, which may overwrite it.
            if (err) *err = "read " + path + ": " + go_errno_text(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

bool parse_files(Set& set, const std::vector<std::string>& files, std::string* err) {
    if (files.empty()) {
        if (err) *err = "template: no files named in call to ParseFiles";
        return false;
    }
    for (auto& f : files) {
        std::string text;
        if (!read_file(f, text, err)) return false;
        // Only the base name is kept, so "a/x.gohtml" and "b/x.gohtml" are both parsed as
        // "x.gohtml". The first failure ends the loop, and nothing here takes back the files
        // parsed before it.
        if (!set.parse(base_name(f), text, err)) return false;
    }
    return true;
}

}  // namespace gotemplate

// template-render: renders templates with JSON data through our engine, with
// the reference tool's flags and exit statuses (see render.hpp).
#include <unistd.h>

#include "render.hpp"

static void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto r = template_render::Run(args);
    write_all(1, r.out);
    write_all(2, r.err);
    return r.status;
}

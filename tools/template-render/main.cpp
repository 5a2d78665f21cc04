// template-render: renders templates with JSON data through our engine, with
// the reference tool's flags and exit statuses (see render.hpp). --help is
// answered here, under this tool's own name, before the reference flags run.
#include <unistd.h>

#include <string_view>

#include "render.hpp"

namespace {

constexpr std::string_view kHelp =
    "usage: template-render [--data FILE.json] [--as generic|pagedata] [--exec NAME]\n"
    "                       [--repeat N] FILE...\n"
    "\n"
    "Parses the template files FILE... as one HTML template set, executes it with\n"
    "the data and writes the output to standard output. Flags take one or two\n"
    "dashes and their value after a space or \"=\".\n"
    "\n"
    "  --data FILE.json  the data (default: none, the nil value)\n"
    "  --as generic      the JSON as maps, lists, strings, float64 numbers (default)\n"
    "  --as pagedata     the JSON decoded into the site's page record, with the page\n"
    "                    functions GetCurrentYear, GetPrevPagePokemons and\n"
    "                    GetNextPagePokemons\n"
    "  --exec NAME       the template to execute (default: the first file's name)\n"
    "  --repeat N        execute N more times and print \"ns/op: T\" on standard error\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "Exit status: 0 rendered; 1 the set does not parse (\"parse: ...\" on standard\n"
    "error); 2 execution failed (\"exec: ...\", after the bytes written before it)\n"
    "or a flag is wrong; 3 no FILE, or the data cannot be read (\"data: ...\").\n";

void write_all(int fd, std::string_view s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

// True when the flags (up to the first file name or "--") ask for help.
// A flag's separate value ("--exec -h") is a value, not a flag.
bool wants_help(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--" || a.size() < 2 || a[0] != '-') return false;
        a.remove_prefix(a[1] == '-' ? 2 : 1);
        if (a == "h" || a == "help") return true;
        bool takes_value = a == "data" || a == "as" || a == "exec" || a == "repeat";
        if (takes_value) ++i;  // "--exec=NAME" holds its value and is none of these
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (wants_help(args)) {
        write_all(1, kHelp);
        return 0;
    }
    auto r = template_render::Run(args);
    write_all(1, r.out);
    write_all(2, r.err);
    return r.status;
}

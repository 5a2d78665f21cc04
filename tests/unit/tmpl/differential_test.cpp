// Differential cases: each case of cases/*.txt (and of
// tests/unit/tmpl_html/cases/*.txt, when that folder holds .txt case
// files) is run through template-render's logic in a fresh folder, and its
// stdout, stderr and exit status must equal, byte for byte, what the
// reference engine gave (expected/*.txt, written by regen.sh).
//
// Built with PENDING_FILE (a list of "suite.case" names, one a line, '#'
// comments), a listed case must still differ — the test fails once it
// passes, so that it leaves the list — and every other case must pass.
//
// Adding cases: write records into a cases/*.txt file in the format that
// regen.py describes (## case / ## args / ## dir / ## file / ## data / ## end),
// run regen.sh (it takes case files as arguments, e.g.
// tests/unit/tmpl/regen.sh tests/unit/tmpl_html/cases/x.txt, and
// writes ../expected/x.txt next to that cases folder), and commit both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "render.hpp"

namespace {

namespace fs = std::filesystem;

// Turns case files into gtest tests at startup and runs each one in a temporary folder.
// parse_cases and parse_expected read the two text formats, register_dir joins them by case name,
// and DifferentialCase does the run and the comparison. Registration has to finish before
// RUN_ALL_TESTS. The tests change the process's current folder and share one folder name per
// process, so they cannot run side by side in one process. A file that can't be opened reads as
// empty text, so a missing expected file makes its cases fail for want of an expectation.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Case {
    std::string name;
    std::vector<std::string> args, dirs;
    std::vector<std::pair<std::string, std::string>> files;
    // Kept apart from data because an empty data block still counts as data and is passed to the
    // run.
    bool has_data = false;
    std::string data;
};

struct Expect {
    int status = 0;
    std::string out, err;
};

std::vector<std::string> split_args(const std::string& s) {
    // Blank-separated words; single or double quotes group.
    std::vector<std::string> out;
    std::string cur;
    // Records that a word has begun even if it has no characters yet, so '' yields an empty
    // argument. The input a"b c" '' gives two words: ab c and an empty one.
    bool in = false;
    char q = 0;
    for (char c : s) {
        if (q) {
            if (c == q) q = 0;
            else cur += c;
            continue;
        }
        if (c == '\'' || c == '"') { q = c; in = true; continue; }
        if (c == ' ' || c == '\t') {
            if (in) out.push_back(cur);
            cur.clear();
            in = false;
            continue;
        }
        cur += c;
        in = true;
    }
    if (in) out.push_back(cur);
    return out;
}

std::vector<Case> parse_cases(const std::string& text) {
    std::vector<Case> cases;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    enum { None, File, Data } section = None;
    std::string section_name;
    std::vector<std::string> body;
    // A data block before the first case: the data of every case that has
    // none of its own ("## data: none" runs one without).
    bool has_shared = false;
    std::string shared;
    // Closes the open section and stores its lines. They are joined without a final newline, so a
    // file that should end in one needs an empty line before the next "## " line. Before the first
    // case a data section becomes the shared data and a file section is dropped.
    auto flush = [&] {
        if (section != None) {
            std::string t;
            for (std::size_t i = 0; i < body.size(); ++i) {
                if (i) t += '\n';
                t += body[i];
            }
            if (cases.empty()) {
                if (section == Data) { has_shared = true; shared = t; }
            } else if (section == File) cases.back().files.emplace_back(section_name, t);
            else { cases.back().has_data = true; cases.back().data = t; }
        }
        body.clear();
        section = None;
    };
    for (auto& line : lines) {
        if (line.rfind("## ", 0) == 0) {
            // Any line that starts with "## " ends the open section, so a body cannot contain one.
            // A key not handled below, such as "end", does nothing more than this.
            flush();
            std::string head = line.substr(3);
            auto colon = head.find(':');
            std::string key = head.substr(0, colon), val;
            if (colon != std::string::npos) val = head.substr(colon + 1);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            while (!val.empty() && val.front() == ' ') val.erase(0, 1);
            while (!val.empty() && val.back() == ' ') val.pop_back();
            // A new case starts with the shared data, which its own data lines then replace or
            // switch off. The keys args, dir and "data: none" change the latest case, so they
            // belong after a case line.
            if (key == "case") {
                cases.emplace_back();
                cases.back().name = val;
                cases.back().has_data = has_shared;
                cases.back().data = shared;
            }
            else if (key == "args") cases.back().args = split_args(val);
            else if (key == "dir") cases.back().dirs.push_back(val);
            else if (key == "file") { section = File; section_name = val; }
            else if (key == "data" && val == "none") cases.back().has_data = false;
            else if (key == "data") section = Data;
        } else if (section != None) {
            body.push_back(line);
        }
    }
    flush();
    return cases;
}

// Reads records of a name line, a status line and two blocks, each preceded by its length in
// bytes. The fixed offsets 9 and 11 skip the label at the start of each header line, so they must
// change together with the format.
std::map<std::string, Expect> parse_expected(const std::string& t) {
    std::map<std::string, Expect> out;
    std::size_t pos = 0;
    auto line = [&] {
        auto nl = t.find('\n', pos);
        std::string l = t.substr(pos, nl - pos);
        pos = nl + 1;
        return l;
    };
    while (pos < t.size()) {
        std::string name = line().substr(9);
        Expect e;
        e.status = std::stoi(line().substr(11));
        std::size_t n = std::stoul(line().substr(11));
        e.out = t.substr(pos, n);
        // The block is taken by length because output may contain newlines. One separator byte
        // follows it: for n = 5 the position moves on by 6.
        pos += n + 1;
        n = std::stoul(line().substr(11));
        e.err = t.substr(pos, n);
        pos += n + 1;
        out[name] = e;
    }
    return out;
}

// Without PENDING_FILE the set is empty, so every case is expected to match.
std::set<std::string> pending_cases() {
    std::set<std::string> out;
#ifdef PENDING_FILE
    std::istringstream in(read(PENDING_FILE));
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && line[0] != '#') out.insert(line);
    }
#endif
    return out;
}

class DifferentialCase : public ::testing::Test {
public:
    DifferentialCase(Case c, Expect e, bool have, bool pending)
        : c_(std::move(c)), e_(std::move(e)), have_(have), pending_(pending) {}
    void TestBody() override {
        // Comes before the pending check, so a listed case also needs a recorded expectation.
        ASSERT_TRUE(have_) << "no expectation recorded; run regen.sh";
        fs::path dir = fs::temp_directory_path() / ("tmpl-case-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (auto& d : c_.dirs) fs::create_directories(dir / d);
        std::vector<std::string> names;
        for (auto& [name, text] : c_.files) {
            fs::path p = dir / name;
            fs::create_directories(p.parent_path());
            // A name that is already a directory, made by a dir line for example, gets no text but
            // is still passed as an argument.
            if (!fs::is_directory(p)) std::ofstream(p, std::ios::binary) << text;
            // A file given twice keeps its last text and is passed once, at its first position.
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::vector<std::string> args;
        if (c_.has_data) {
            std::ofstream(dir / "data.json", std::ios::binary) << c_.data;
            args = {"--data", "data.json"};
        }
        args.insert(args.end(), c_.args.begin(), c_.args.end());
        args.insert(args.end(), names.begin(), names.end());
        auto cwd = fs::current_path();
        // The case runs inside its folder so that it can use relative names such as data.json. The
        // old folder is restored before this one is deleted.
        fs::current_path(dir);
        auto r = template_render::Run(args);
        fs::current_path(cwd);
        fs::remove_all(dir);
        if (pending_) {
            bool same = r.out == e_.out && r.err == e_.err && r.status == e_.status;
            EXPECT_FALSE(same) << "case " << c_.name << " passes now: take it off the pending list";
            return;
        }
        EXPECT_EQ(r.out, e_.out) << "stdout of case " << c_.name;
        EXPECT_EQ(r.err, e_.err) << "stderr of case " << c_.name;
        EXPECT_EQ(r.status, e_.status) << "status of case " << c_.name;
    }

private:
    Case c_;
    Expect e_;
    bool have_;
    bool pending_;
};

void register_dir(const fs::path& cases_dir, const std::set<std::string>& pending) {
    if (!fs::is_directory(cases_dir)) return;
    std::vector<fs::path> files;
    for (auto& f : fs::directory_iterator(cases_dir))
        if (f.path().extension() == ".txt") files.push_back(f.path());
    // Directory iteration has no defined order; sorting makes the order of registration
    // repeatable.
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
        auto cases = parse_cases(read(f));
        auto expected = parse_expected(read(cases_dir.parent_path() / "expected" / f.filename()));
        // The suite joins the folder above cases with the file's stem: tmpl/cases/x.txt gives
        // tmpl_x, and a pending entry for its case foo reads tmpl_x.foo.
        std::string suite = cases_dir.parent_path().filename().string() + "_" + f.stem().string();
        for (auto& c : cases) {
            auto it = expected.find(c.name);
            bool have = it != expected.end();
            Expect e = have ? it->second : Expect{};
            bool p = pending.count(suite + "." + c.name) > 0;
            ::testing::RegisterTest(suite.c_str(), c.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                    [c, e, have, p]() -> ::testing::Test* { return new DifferentialCase(c, e, have, p); });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto pending = pending_cases();
    register_dir(fs::path(CASES_ROOT) / "tmpl" / "cases", pending);
    register_dir(fs::path(CASES_ROOT) / "tmpl_html" / "cases", pending);
    return RUN_ALL_TESTS();
}

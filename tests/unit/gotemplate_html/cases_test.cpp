// Each cases/NAME.tmpl, parsed as "t.gohtml" and executed with
// cases/data.json, must give exactly the bytes and the error that the
// reference engine gave (cases/NAME.want, written by regen.sh).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gotemplate/html/template.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// JSON as the reference reads it: integral numbers that fit are int64,
// every other number float64.
gotemplate::Json to_json(simdjson::dom::element e) {
    // JSON null returns this value untouched, so a default Json has to mean null.
    gotemplate::Json j;
    switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
        j.t = gotemplate::Json::T::Array;
        for (auto x : e.get_array()) j.a.push_back(to_json(x));
        break;
    case simdjson::dom::element_type::OBJECT:
        j.t = gotemplate::Json::T::Object;
        // Assigning by key means that the last value wins when an object repeats a key.
        for (auto [k, v] : e.get_object()) j.o[std::string(k)] = to_json(v);
        break;
    case simdjson::dom::element_type::INT64:
        j.t = gotemplate::Json::T::Int;
        j.i = int64_t(e);
        break;
    // simdjson reports UINT64 for integers above the int64 range, so 9223372036854775807 stays an
    // Int while 9223372036854775808 becomes a Float.
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
        j.t = gotemplate::Json::T::Float;
        j.d = double(e);
        break;
    case simdjson::dom::element_type::STRING:
        j.t = gotemplate::Json::T::String;
        j.s = std::string(std::string_view(e));
        break;
    case simdjson::dom::element_type::BOOL:
        j.t = gotemplate::Json::T::Bool;
        j.b = bool(e);
        break;
    case simdjson::dom::element_type::NULL_VALUE:
        break;
    }
    return j;
}

// The exit value is 0 for success, 1 for a parse error and 2 for an execution error, matching what
// the test body assigns.
struct Case {
    std::string name;
    std::string text;
    int exit = 0;
    std::string message;  // "exec: ..." or "parse: ..." when exit != 0
    std::string out;
};

// GOTEMPLATE_HTML_CASES names another folder of cases in the same format
// (e.g. generated ones, checked with regen.sh's recipe).
std::string cases_dir() {
    // A variable that is set but empty counts as unset.
    const char* d = std::getenv("GOTEMPLATE_HTML_CASES");
    return d && *d ? d : CASES_DIR;
}

std::vector<Case> load_cases() {
    std::vector<Case> cases;
    for (auto& entry : fs::directory_iterator(cases_dir())) {
        if (entry.path().extension() != ".tmpl") continue;
        Case c;
        c.name = entry.path().stem().string();
        c.text = read(entry.path());
        std::string want = read(fs::path(entry.path()).replace_extension(".want"));
        std::size_t nl = want.find('\n');
        // The number follows a five-character label: with the line feed at index 6, substr(5, 1)
        // is the single digit. A nonzero value means that the next line is the message; all the
        // bytes after that are the expected output, line feeds included.
        c.exit = std::stoi(want.substr(5, nl - 5));
        std::size_t rest = nl + 1;
        if (c.exit != 0) {
            std::size_t nl2 = want.find('\n', rest);
            c.message = want.substr(rest, nl2 - rest);
            rest = nl2 + 1;
        }
        c.out = want.substr(rest);
        cases.push_back(std::move(c));
    }
    // Directory order is unspecified, so the cases are sorted by name to run in a stable order.
    std::sort(cases.begin(), cases.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return cases;
}

// Loaded on first use and shared by all cases. The strings are copied into the result, so it does
// not depend on the padded buffer, which ends with the initialiser. A missing or malformed
// data.json throws.
const gotemplate::Json& data() {
    static const gotemplate::Json j = [] {
        static simdjson::dom::parser parser;
        simdjson::padded_string s = simdjson::padded_string::load(cases_dir() + "/data.json");
        return to_json(parser.parse(s));
    }();
    return j;
}

// googletest finds this by argument-dependent lookup and prints the name in place of a byte dump
// of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EscapingCase : public ::testing::TestWithParam<Case> {};

TEST_P(EscapingCase, MatchesReference) {
    const Case& c = GetParam();
    gotemplate::html::Set set;
    std::string err, out;
    int exit = 0;
    std::string message;
    // Execution is tried only after a successful parse, and its result is set when there is an
    // error.
    if (!set.Parse("t.gohtml", c.text, &err)) {
        exit = 1;
        message = "parse: " + err;
    } else if (auto e = set.Execute("t.gohtml", gotemplate::make_json(data()), out)) {
        exit = 2;
        message = "exec: " + *e;
    }
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(message, c.message);
    // Compared after failures too: a parse error leaves the output empty, while an execution error
    // may leave what was written before it.
    EXPECT_EQ(out, c.out);
}

// The file stems become test names, so they must be unique and consist of letters, digits and
// underscores. The cases are loaded while tests are being registered, before any test body runs.
INSTANTIATE_TEST_SUITE_P(Cases, EscapingCase, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

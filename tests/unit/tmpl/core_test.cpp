// The scanner, parser and text executor of lib/tmpl on their own: parse
// errors, control flow, variables, lookups and execution error texts, with
// the reference engine's outputs as expectations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tmpl/function.hpp"
#include "tmpl/load.hpp"
#include "tmpl/parse.hpp"
#include "tmpl/set.hpp"
#include "card_record.hpp"

namespace {

using tmpl_test::Card;
using tmpl_test::cards_type;

// Feeds small template texts to tmpl::Set, and in one test to the parser directly, and compares
// the exact strings that come back. add_text and render each return an error text that is empty on
// success, and render puts its output in a string the caller passes. A set has to be filled by
// add_text or load_files before it renders, so the rendering tests stop at a text that fails to
// parse. Later tests share one set among threads, and the last one loads templates from a
// temporary folder.
struct ParseCase {
    const char* text;
    const char* error;  // "" when the text parses
};

// Each error as the reference engine words it for a file t.gohtml.
const ParseCase kParse[] = {
    {"{{#}}", "unexpected \"#\" in command"},
    {"{{.x#}}", "bad character U+0023 '#'"},
    {"{{.m}", "bad character U+007D '}'"},
    {"{{1e309}}", "illegal number syntax: \"1e309\""},
    {"{{0x1p1024}}", "illegal number syntax: \"0x1p1024\""},
    {"{{0o}}", "illegal number syntax: \"0o\""},
    {"{{1__2}}", "illegal number syntax: \"1__2\""},
    {"{{08}}", "integer overflow: \"08\""},
    {"{{99999999999999999999}}", "integer overflow: \"99999999999999999999\""},
    {"{{3x}}", "bad number syntax: \"3x\""},
    {"{{3-}}", "bad number syntax: \"3-\""},
    {"{{0x10i}}", "illegal number syntax: \"0x10i\""},
    {"{{'ab'}}", "malformed character constant: 'ab'"},
    {"{{''}}", "invalid syntax"},
    {"{{\"\\q\"}}", "invalid syntax"},
    {"{{\"a}}", "unterminated quoted string"},
    {"{{`a}}", "unterminated raw quoted string"},
    {"{{'a}}", "unterminated character constant"},
    {"{{/*x*/ }}", "comment ends before closing delimiter"},
    {"{{- /*a*/-}}", "comment ends before closing delimiter"},
    {"{{/*x}}", "unclosed comment"},
    {"{{( }}", "unclosed left paren"},
    {"{{)}}", "unexpected \")\" in command"},
    {"{{( )}}", "missing value for parenthesized pipeline"},
    {"{{if}}{{end}}", "missing value for if"},
    {"{{$x :=}}", "missing value for command"},
    {"{{1 | | 2}}", "unexpected \"|\" in command"},
    {"{{\"a\" | 3}}", "non executable command in pipeline stage 2"},
    {"{{print 1 }", "unexpected \"}\" in operand"},
    {"{{.a :=}}", "unexpected \":=\" in operand"},
    {"{{:}}", "expected :="},
    {"{{$x=2}}", "bad character U+003D '='"},
    {"{{$x, $y := 1}}", "too many declarations in command"},
    {"{{range $x, $y, $z := .}}{{end}}", "too many declarations in range"},
    {"{{range $x, 1}}{{end}}", "range can only initialize variables"},
    {"{{with $x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
    {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
    {"{{else}}", "unexpected {{else}}"},
    {"{{end}}", "unexpected {{end}}"},
    {"{{if 1}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
    {"{{if 1}}{{else with 2}}{{end}}", "unexpected <with> in else"},
    {"{{with 1}}{{else if 2}}{{end}}", "unexpected <if> in input"},
    {"{{if 1 }} {{end x}}", "unexpected \"x\" in end"},
    {"{{if 1}}", "unexpected EOF"},
    {"{{break}}", "{{break}} outside {{range}}"},
    {"{{continue 1}}", "unexpected \"1\" in {{continue}}"},
    {"{{define \"a\"}}{{break}}{{end}}", "{{break}} outside {{range}}"},
    {"{{range .}}{{define \"a\"}}{{end}}{{end}}", "unexpected <define> in command"},
    {"{{define}}{{end}}", "unexpected \"}}\" in define clause"},
    {"{{define \"a\"}}{{else}}{{end}}", "unexpected {{else}} in define clause"},
    {"{{block \"a\"}}{{end}}", "missing value for block clause"},
    {"{{template .a}}", "unexpected \".a\" in template clause"},
    {"{{\"s\".x}}", "unexpected . after term \"\\\"s\\\"\""},
    {"{{.x.}}", "unexpected <.> in operand"},
    {"{{x}}", "function \"x\" not defined"},
    {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "template: multiple definition of template \"a\""},
    {"{{define \"t.gohtml\"}}a{{end}}b", "template: multiple definition of template \"t.gohtml\""},
    // texts that parse
    {"{{1 | }}", ""},
    {"{{$x := 2}}{{$x = 3}}{{$x}}", ""},
    {"{{if 1}}{{$x := 1}}{{else}}{{$x}}{{end}}", ""},
    {"{{define \"a\"}} {{end}}{{define \"a\"}}x{{end}}", ""},
    {"{{0x_1}}{{1_000}}{{0b101}}{{017}}{{1+2i}}{{'\\x41'}}{{.5}}", ""},
    {"{{- /* c */ -}}", ""},
};

// Every text in the table is a single line, so the prefix "template: t.gohtml:1: " is fixed and
// the rows hold what follows it. The rows for a repeated define carry a second "template: " of
// their own, which the full error then shows after the prefix.
TEST(TmplParse, ErrorsAsTheReferenceWordsThem) {
    for (const auto& c : kParse) {
        // A new set for each row keeps the templates one row defines, such as "a", away from the
        // next.
        tmpl::Set set("t.gohtml");
        std::string err = set.add_text("t.gohtml", c.text);
        if (*c.error == 0) EXPECT_EQ(err, "") << c.text;
        else EXPECT_EQ(err, std::string("template: t.gohtml:1: ") + c.error) << c.text;
    }
}

TEST(TmplParse, LinesOfErrors) {
    tmpl::Set set("t");
    EXPECT_EQ(set.add_text("t.gohtml", "a\nb{{.x\n"), "template: t.gohtml:3: unclosed action started at t.gohtml:2");
    EXPECT_EQ(set.add_text("t.gohtml", "{{print\n\"a}}"),
              "template: t.gohtml:2: unterminated quoted string in action started at t.gohtml:1");
    EXPECT_EQ(set.add_text("t.gohtml", "{{define \"a\"}}x{{end}}\n\n{{define \"a\"}}y\n{{end}}"),
              "template: t.gohtml:4: template: multiple definition of template \"a\"");
}

// Nesting costs the parser no native stack: deep if/with/range, else-if
// chains, blocks and parentheses parse, and their tree prints back as the
// text (the printed form walks the tree without recursion too).
TEST(TmplParse, DeepNestingParses) {
    constexpr int kDepth = 20000;
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Apart from the block and else-if texts, these are compared with their own printed form, so
    // they must be written with the spacing the printer uses.
    const std::string texts[] = {
        repeat("{{if 1}}", kDepth) + "x" + repeat("{{end}}", kDepth),
        repeat("{{with 1}}", kDepth) + "x" + repeat("{{end}}", kDepth),
        repeat("{{with $x := 1}}{{$x}}", kDepth) + repeat("{{end}}", kDepth),
        repeat("{{range .}}", kDepth) + "{{break}}" + repeat("{{end}}", kDepth),
        "{{" + std::string(kDepth, '(') + "1" + std::string(kDepth, ')') + "}}",
        "{{if 0}}" + repeat("{{else if 0}}", kDepth) + "{{else}}x{{end}}",
        [&] {
            std::string blocks;
            // Each block defines a template, so each needs a name of its own, b0 to b19999; a
            // shared name would risk the multiple definition error instead of testing depth.
            for (int i = 0; i < kDepth; ++i) blocks += "{{block \"b" + std::to_string(i) + "\" .}}";
            return blocks + repeat("{{end}}", kDepth);
        }(),
    };
    auto known = [](std::string_view) { return true; };
    for (const auto& text : texts) {
        std::vector<std::unique_ptr<tmpl::Tree>> trees;
        ASSERT_EQ(tmpl::parse_text("t.gohtml", text, known, trees), "");
        // The ASSERT above leaves the test on a parse error, so back() is not called on a vector
        // that a failed parse may have left empty.
        const tmpl::Tree& body = *trees.back();
        // The comparison is chosen by searching the text itself, so a new text that contains
        // "block" or "else if" anywhere takes that branch.
        if (text.find("block") != std::string::npos) {
            // One tree for each of the 20000 blocks and one for the text around them: 20001.
            EXPECT_EQ(trees.size(), std::size_t{kDepth} + 1);
        } else if (text.find("else if") != std::string::npos) {
            // Each {{else if}} is an else list holding one {{if}}.
            std::string printed = tmpl::node_string(body, body.root);
            // The outer {{if}} needs an {{end}} as well as the 20000 nested ones, hence kDepth +
            // 1. With two else-ifs the printed form would be {{if 0}}{{else}}{{if 0}}{{else}}{{if
            // 0}}{{else}}x and three {{end}}.
            EXPECT_EQ(printed, "{{if 0}}" + repeat("{{else}}{{if 0}}", kDepth) + "{{else}}x" +
                                   repeat("{{end}}", kDepth + 1));
        } else {
            EXPECT_EQ(tmpl::node_string(body, body.root), text);
        }
    }
}

struct ExecCase {
    const char* text;
    // Output written before an error is kept and checked too: "a{{.s.x}}" expects "a" together
    // with its error.
    const char* out;
    // The column after the line number counts bytes from 0, and for a chain of fields it is where
    // the second link starts. In "a{{.s.x}}" that is .x at 5; in "{{print .m.k.z}}" it is .k at
    // 10, although z is the field that fails.
    const char* error;  // "" on success
};

// Data: {"n":null,"s":"str","m":{"k":"v"},"l":[1,2,3]}
const ExecCase kExec[] = {
    {"{{range $i, $v := .l}}{{if eq $i 1}}{{continue}}{{end}}{{$v}}{{end}}", "13", ""},
    {"{{range .l}}{{.}}{{break}}{{end}}", "1", ""},
    {"{{range .missing}}x{{else}}e{{end}}", "e", ""},
    {"{{with .m}}{{.k}}{{else}}none{{end}}", "v", ""},
    {"{{if .missing}}a{{else if .m}}b{{else}}c{{end}}", "b", ""},
    {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .m.k}}", "[v]", ""},
    {"{{$x := 1}}{{range .l}}{{$x = .}}{{end}}{{$x}}", "3", ""},
    {"{{range $k, $v := .m}}{{$k}}={{$v}}{{end}}", "k=v", ""},
    {"{{$.m.k}}{{(.m).k}}{{.missing.x}}", "vv<no value>", ""},
    {"{{23 -}} < {{- 45}}", "23<45", ""},
    {"a{{.s.x}}", "a", "template: t.gohtml:1:5: executing \"t.gohtml\" at <.s.x>: can't evaluate field x in type interface {}"},
    {"{{.n.x}}", "", "template: t.gohtml:1:4: executing \"t.gohtml\" at <.n.x>: nil pointer evaluating interface {}.x"},
    {"{{$x := .m.k}}{{$x.z}}", "", "template: t.gohtml:1:18: executing \"t.gohtml\" at <$x.z>: can't evaluate field z in type string"},
    {"{{print .m.k.z}}", "", "template: t.gohtml:1:10: executing \"t.gohtml\" at <.m.k.z>: can't evaluate field z in type interface {}"},
    {"{{.m.k 1}}", "", "template: t.gohtml:1:4: executing \"t.gohtml\" at <.m.k>: k is not a method but has arguments"},
    {"{{1 | .x}}", "", "template: t.gohtml:1:6: executing \"t.gohtml\" at <.x>: x is not a method but has arguments"},
    {"{{3 .x}}", "", "template: t.gohtml:1:2: executing \"t.gohtml\" at <3>: can't give argument to non-function 3"},
    {"{{nil}}", "", "template: t.gohtml:1:2: executing \"t.gohtml\" at <nil>: nil is not a command"},
    {"{{$x := $x}}", "", "template: t.gohtml:1:8: executing \"t.gohtml\" at <$x>: undefined variable: $x"},
    {"{{$y = 3}}", "", "template: t.gohtml:1:7: executing \"t.gohtml\" at <3>: undefined variable: $y"},
    {"{{range .s}}{{end}}", "", "template: t.gohtml:1:8: executing \"t.gohtml\" at <.s>: range can't iterate over str"},
    {"{{18446744073709551615}}", "", "template: t.gohtml:1:2: executing \"t.gohtml\" at <18446744073709551615>: 18446744073709551615 overflows int"},
    {"{{template \"q\"}}", "", "template: t.gohtml:1:11: executing \"t.gohtml\" at <{{template \"q\"}}>: template \"q\" not defined"},
};

TEST(TmplExec, ControlFlowLookupsAndErrors) {
    tmpl::Json data;
    data.t = tmpl::Json::T::Object;
    // A Json left at its defaults serves as null. The key exists, so .n.x fails with a nil pointer
    // error, whereas .missing.x, whose first key is absent, prints <no value>.
    data.o["n"] = {};
    data.o["s"].t = tmpl::Json::T::String;
    data.o["s"].s = "str";
    data.o["m"].t = tmpl::Json::T::Object;
    data.o["m"].o["k"].t = tmpl::Json::T::String;
    data.o["m"].o["k"].s = "v";
    data.o["l"].t = tmpl::Json::T::Array;
    for (int i = 1; i <= 3; ++i) {
        tmpl::Json e;
        e.t = tmpl::Json::T::Int;
        e.i = i;
        data.o["l"].a.push_back(e);
    }
    for (const auto& c : kExec) {
        tmpl::Set set("t.gohtml");
        // The errors in this table belong to execution, so each text has to parse first. Even
        // "{{$x := $x}}" and a call of the undefined template "q" get through the parser and fail
        // when rendered.
        ASSERT_EQ(set.add_text("t.gohtml", c.text), "") << c.text;
        std::string out;
        std::string err = set.render("t.gohtml", tmpl::make_json(data), out);
        EXPECT_EQ(out, c.out) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }
double Half(double x) { return x / 2; }
bool Not(bool b) { return !b; }
// The span receives the arguments after the separator, possibly none: {{Join ","}} gives an empty
// string. Values arrive with their own kinds, so integers and booleans are turned into text here
// and the rest is read as a string.
std::string Join(std::string_view sep, std::span<const tmpl::Value> parts) {
    std::string out;
    for (const tmpl::Value& p : parts) {
        // The separator goes in front of a part once something has been written, so "-" with 1,
        // "a" and true gives 1-a-true, with no separator at either end.
        if (!out.empty()) out += sep;
        if (p.type_kind() == tmpl::Kind::Int) out += std::to_string(p.i);
        else if (p.type_kind() == tmpl::Kind::Bool) out += p.b ? "true" : "false";
        else out += p.str();
    }
    return out;
}
std::string_view Fail(tmpl::CallContext& cx) { cx.fail("why"); }

// Functions registered from their C++ signatures: kinds, arity and the
// repeated last parameter come from the signature, the checks and error
// texts are the executor's (the reference engine's words).
TEST(TmplExec, FunctionsFromTheirSignatures) {
    tmpl::FuncMap funcs;
    funcs["Add"] = tmpl::make_function<Add>();
    funcs["Half"] = tmpl::make_function<Half>();
    funcs["Not"] = tmpl::make_function<Not>();
    funcs["Join"] = tmpl::make_function<Join>();
    funcs["Fail"] = tmpl::make_function<Fail>();
    // The span counts as one parameter next to sep, which makes two however many arguments a call
    // passes.
    EXPECT_EQ(funcs["Join"].params.size(), 2u);
    EXPECT_TRUE(funcs["Join"].variadic);
    EXPECT_FALSE(funcs["Add"].variadic);
    // A pipeline hands its value on as the last argument: {{Add 2 3 | Add 1}} computes 5 and then
    // Add(1, 5), which is 6. Argument errors point at the argument and arity errors at the
    // function name, so "x" in {{Add "x" 1}} is reported at column 6 and {{Add 1}} at column 2.
    struct {
        const char *text, *out, *error;
    } cases[] = {
        {R"({{Add 2 3}} {{Half 3.0}} {{Not false}} {{Join "-" 1 "a" true}} [{{Join ","}}] {{Add 2 3 | Add 1}})",
         "5 1.5 true 1-a-true [] 6", ""},
        // More arguments than a call holds in place.
        {R"({{Join "" 1 2 3 4 5 6 7 8 9 10}} {{print 1 2 3 4 5 6 7 8 9 "a"}})", "12345678910 1 2 3 4 5 6 7 8 9a", ""},
        {"{{Add 1}}", "", R"(template: t:1:2: executing "t" at <Add>: wrong number of args for Add: want 2 got 1)"},
        {R"({{Add "x" 1}})", "", R"(template: t:1:6: executing "t" at <"x">: expected integer; found "x")"},
        {"{{Add 1 2.5}}", "", R"(template: t:1:8: executing "t" at <2.5>: expected integer; found 2.5)"},
        {"{{Join}}", "",
         R"(template: t:1:2: executing "t" at <Join>: wrong number of args for Join: want at least 1 got 0)"},
        {"{{Fail}}", "", R"(template: t:1:2: executing "t" at <Fail>: error calling Fail: why)"},
    };
    for (const auto& c : cases) {
        // The functions are given to the set before any text is added, because the parser rejects
        // unknown names, as the "{{x}}" row of kParse shows.
        tmpl::Set set("t", funcs);
        std::string out;
        ASSERT_EQ(set.add_text("t", c.text), "") << c.text;
        std::string err = set.render("t", tmpl::Value{}, out);
        EXPECT_EQ(out, c.out) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

TEST(TmplExec, UnknownTemplateName) {
    tmpl::Set set("set");
    std::string out;
    // With a template in the set, the error below comes from the name asked for and not from an
    // empty set. The message quotes both names, the one asked for and the set's own.
    ASSERT_EQ(set.add_text("set", "x"), "");
    EXPECT_EQ(set.render("zz", tmpl::Value{}, out), "template: no template \"zz\" associated with template \"set\"");
}

}  // namespace

namespace {

// Threads render templates of one fresh set at once: each template is
// compiled once while others wait, and the field lookups that programs
// remember are shared; every thread must see the same bytes.
TEST(TmplExec, ConcurrentFirstRenders) {
    std::vector<Card> cards;
    for (int i = 0; i < 50; ++i) {
        std::string name = "c";
        name += std::to_string(i);
        cards.push_back({std::move(name), i});
    }
    // The value is built on the address of cards, so the vector must stay alive and unchanged
    // until the last thread has been joined.
    tmpl::Value data = tmpl::make_ref(cards_type(), &cards);
    // The output starts [c0 0]c0,[c1 1]c1 and so on: index 0 counts as false, so no comma precedes
    // the first card. Name is read in two places, inside the called template and in the loop.
    const char* text =
        "{{define \"card\"}}[{{.Name}} {{.Weight}}]{{end}}"
        "{{range $i, $c := .}}{{if $i}},{{end}}{{template \"card\" $c}}{{$c.Name}}{{end}}";
    std::string want;
    {
        // The expected bytes come from a single-threaded render in a set of its own, which leaves
        // the sets used by the threads not yet rendered.
        tmpl::Set set("t");
        ASSERT_EQ(set.add_text("t", text), "");
        ASSERT_EQ(set.render("t", data, want), "");
    }
    // A set has its first render just once, so each round builds a new one to give the threads
    // another chance to meet in it.
    for (int round = 0; round < 20; ++round) {
        tmpl::Set set("t");
        ASSERT_EQ(set.add_text("t", text), "");
        constexpr int kThreads = 8;
        // Sized before the threads start and not resized after, so each thread can write its own
        // element without a lock.
        std::vector<std::string> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 5; ++k) {
                    got[t].clear();
                    // An error replaces the output, so the comparison after the join fails and
                    // prints the error text.
                    if (std::string e = set.render("t", data, got[t]); !e.empty()) got[t] = e;
                }
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
    }
}

// JSON objects of different shapes read by the same field names: the
// position each name remembers is wrong for some objects, and threads
// overwrite it; printf results kept in the execution's storage. Every
// thread, every round, must print the same bytes.
TEST(TmplExec, ConcurrentRendersOfJsonObjectsOfDifferentShapes) {
    using T = tmpl::Json::T;
    auto num = [](int i) { tmpl::Json j; j.t = T::Int; j.i = i; return j; };
    auto str = [](const char* s) { tmpl::Json j; j.t = T::String; j.s = s; return j; };
    tmpl::Json list;
    list.t = T::Array;
    list.a.resize(4);
    for (auto& o : list.a) o.t = T::Object;
    // The four objects hold a and b; c, b and a; b alone; and d, c and a. No field is present in
    // all of them, so lookups must cope with absent names as well as moved ones.
    list.a[0].o["a"] = num(1);
    list.a[0].o["b"] = str("x");
    list.a[1].o["c"].t = T::Bool;
    list.a[1].o["c"].b = true;
    list.a[1].o["b"] = str("y");
    list.a[1].o["a"] = num(2);
    list.a[2].o["b"] = str("z");
    list.a[3].o["d"].t = T::Array;
    list.a[3].o["d"].a.push_back(num(1));
    list.a[3].o["c"] = num(3);
    list.a[3].o["a"] = num(4);
    // A missing field prints <no value> in an action but reaches printf as nil. The third object
    // has neither a nor d, so "%d-%v" gives %!d(<nil>)-<nil>; the last has a = 4 and d = [1],
    // which gives 4-[1].
    const std::string want =
        "1/x/<no value>/1-<nil>;2/y/true/2-<nil>;<no value>/z/<no value>/%!d(<nil>)-<nil>;4/<no value>/3/4-[1];";
    // One set serves all threads and rounds here, so what a render remembers about one object is
    // still there when others read the next.
    tmpl::Set set("t");
    ASSERT_EQ(set.add_text("t", "{{range .}}{{.a}}/{{.b}}/{{.c}}/{{printf \"%v\" (printf \"%d-%v\" .a .d)}};{{end}}"),
              "");
    constexpr int kThreads = 8;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string out;
            for (int k = 0; k < 200; ++k) {
                out.clear();
                if (std::string e = set.render("t", tmpl::make_json(list), out); !e.empty()) out = e;
                // Stopping at the first wrong result keeps it for the check after the join;
                // another round would overwrite it, perhaps with correct output.
                if (out != want) break;
            }
            got[t] = out;
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

}  // namespace

namespace {

// The walk: root first, names in byte order, depth first; links reported but
// not entered; a directory named like a template is collected too. Loading
// names each text by its base name and gives the os package's error texts.
TEST(TmplLoad, WalkOrderAndFileErrors) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folders.
    fs::path root = fs::temp_directory_path() / ("tmpl-load-" + std::to_string(::getpid()));
    // Files left under this name by an earlier process with the same id would show up in the walk.
    fs::remove_all(root);
    fs::create_directories(root / "b" / "c");
    fs::create_directories(root / "d.gohtml");
    fs::create_directories(root / "e");
    // Each unnamed stream is closed at the end of its statement, so the contents are on disk
    // before the walk and the loads below.
    std::ofstream(root / "B.gohtml") << "{{define \"x\"}}X{{end}}";
    std::ofstream(root / "a.gohtml") << "A{{template \"x\"}}";
    std::ofstream(root / "b" / "c" / "z.gohtml") << "Z";
    std::ofstream(root / "b" / "y.txt") << "no";
    std::ofstream(root / "e" / "w.gohtml") << "W";
    // Both links lead to e. The first is listed because its own name ends in .gohtml, the second
    // is not, and w.gohtml appears once, under e, since neither link is entered.
    fs::create_directory_symlink(root / "e", root / "link.gohtml");
    fs::create_directory_symlink(root / "e", root / "link");
    std::string r = root.string();
    // Uppercase B sorts before a in byte order, and what lies under b is listed before d.gohtml.
    // The file y.txt is left out for its extension.
    std::vector<std::string> want = {r + "/B.gohtml", r + "/a.gohtml", r + "/b/c/z.gohtml", r + "/d.gohtml",
                                     r + "/e/w.gohtml", r + "/link.gohtml"};
    EXPECT_EQ(tmpl::walk_template_files(r), want);

    tmpl::Set set("set");
    std::string out;
    ASSERT_EQ(tmpl::load_files(set, {r + "/B.gohtml", r + "/a.gohtml"}), "");
    // a.gohtml calls "x", which B.gohtml defines, so the output AX shows that files loaded
    // together can call each other's templates.
    ASSERT_EQ(set.render("a.gohtml", tmpl::Value{}, out), "");
    EXPECT_EQ(out, "AX");
    // The walk reports this directory because of its name, and loading is where it is refused,
    // with a read error; a missing file gives an open error instead.
    EXPECT_EQ(tmpl::load_files(set, {r + "/d.gohtml"}), "read " + r + "/d.gohtml: is a directory");
    EXPECT_EQ(tmpl::load_files(set, {r + "/none.gohtml"}), "open " + r + "/none.gohtml: no such file or directory");
    EXPECT_EQ(tmpl::load_files(set, {}), "template: no files named in call to ParseFiles");
    fs::remove_all(root);
}

}  // namespace

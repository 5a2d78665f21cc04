// The HTML set: unknown names, escaping failures that repeat and spare other
// templates, copies of a callee per context (and their names in errors),
// and many threads executing a fresh set for the first time at once.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "tmpl/html/escapers.hpp"
#include "tmpl/html/set.hpp"
#include "../tmpl/card_record.hpp"

namespace {

using tmpl::html::Set;

using tmpl_test::Card;
using tmpl_test::cards_type;
struct Page {
    std::vector<Card> Cards;
};
const tmpl::TypeDesc* template_type(const Page*) {
    static const tmpl::FieldDesc f[] = {
        tmpl::field_ref<&Page::Cards, &cards_type>("Cards")};
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Page", f};
    return &t;
}

constexpr std::string_view kPage = R"T({{define "card"}}{{.Name}}{{end}})T"
    R"T({{define "page"}}{{range .Cards}}<a title="{{template "card" .}}" href="/p/{{.Name}}?w={{.Weight}}")T"
    R"T( onclick="show({{.}})">{{template "card" .}}</a>{{end}}{{end}})T"
    R"T({{define "script"}}<script>var names = [{{range .Cards}}{{template "card" .}},{{end}}];</script>{{end}})T"
    R"T({{define "bad"}}<a href="{{if .Cards}}/x?{{end}}{{.Cards}}">{{end}})T"
    R"T({{define "field"}}{{.Nope}}{{end}})T"
    R"T({{define "copyerr"}}<a href="{{template "field" .}}">{{end}})T";

Page sample() {
    Page p;
    for (int i = 0; i < 20; ++i) p.Cards.push_back({"n<" + std::to_string(i) + "&\"", i * 10});
    return p;
}

Set& parsed(Set& set) {
    EXPECT_EQ(set.add_text("t.gohtml", kPage), "");
    return set;
}

TEST(TmplHtmlSet, UnknownNamesAndEmptyFileLists) {
    Set set;
    std::string out;
    ASSERT_EQ(set.add_text("t.gohtml", "x"), "");
    EXPECT_EQ(set.render("nope", tmpl::make_nil(), out), R"T(html/template: "nope" is undefined)T");
    EXPECT_FALSE(set.defined("nope"));
    EXPECT_TRUE(set.defined("t.gohtml"));
    EXPECT_EQ(set.load_files({}), "html/template: no files named in call to ParseFiles");
}

TEST(TmplHtmlSet, EscapingFailureRepeatsAndSparesOtherTemplates) {
    Set set;
    parsed(set);
    Page p = sample();
    std::string out;
    const std::string want = "html/template:t.gohtml:1:347: {{.Cards}} appears in an ambiguous context within a URL";
    EXPECT_EQ(set.render("bad", tmpl::make_value(p), out), want);
    EXPECT_EQ(set.render("bad", tmpl::make_value(p), out), want);
    EXPECT_EQ(out, "");
    ASSERT_EQ(set.render("card", tmpl::make_value(p.Cards[0]), out), "");
    EXPECT_EQ(out, "n&lt;0&amp;&#34;");
}

TEST(TmplHtmlSet, CalleeEscapedPerContextAndReusable) {
    Set set;
    parsed(set);
    Page p;
    p.Cards.push_back({"a b\"", 5});
    std::string out;
    ASSERT_EQ(set.render("page", tmpl::make_value(p), out), "");
    EXPECT_EQ(out, R"T(<a title="a b&#34;" href="/p/a%20b%22?w=5" onclick="show({&#34;Name&#34;:&#34;a b\&#34;&#34;,&#34;Weight&#34;:5})">a b&#34;</a>)T");
    // The callee, escaped for element text as part of "page", runs alone too.
    out.clear();
    ASSERT_EQ(set.render("card", tmpl::make_value(p.Cards[0]), out), "");
    EXPECT_EQ(out, "a b&#34;");
    // A copy's execution errors carry the copy's name.
    const std::string err = set.render("copyerr", tmpl::make_value(p), out);
    EXPECT_NE(err.find(R"T(executing "field$htmltemplate_stateURL_delimDoubleQuote_attrURL")T"),
              std::string::npos)
        << err;
}

// Every call of an already-escaped copy continues from where the copy ends,
// a later call as much as the first: what follows it is escaped for the
// context it really lands in (a URL attribute here, so an unsafe scheme is
// filtered), and a range body calling such a copy agrees with itself on its
// second pass. Each output is what the reference engine prints for the same
// value placed directly in that context.
TEST(TmplHtmlSet, LaterCallsOfACopyEndWhereItEnds) {
    Page js, two;
    js.Cards.push_back({"javascript:x", 1});
    two.Cards = {{"a", 1}, {"b", 2}};
    struct Row {
        const char* text;
        tmpl::Value data;
        const char* want;
    } rows[] = {
        {R"T({{define "d"}}<a href="{{end}}{{template "d"}}x">{{template "d"}}{{.}}">)T",
         tmpl::make_string("javascript:x"), R"T(<a href="x"><a href="#ZgotmplZ">)T"},
        {R"T({{define "d"}}<a href="{{end}}{{template "d"}}x">{{template "d"}}{{.}}">)T",
         tmpl::make_string("/p?q=a b"), R"T(<a href="x"><a href="/p?q=a%20b">)T"},
        {R"T({{define "d"}}">{{end}}{{range .Cards}}<a f="{{template "d" .}}{{end}})T",
         tmpl::make_value(two), R"T(<a f=""><a f="">)T"},
        {R"T({{define "d"}}x{{end}}<a href="{{template "d"}}">)T"
         R"T({{range .Cards}}<a href="{{template "d"}}{{.Name}}">{{end}})T"
         R"T({{range .Cards}}<p title="{{template "d"}}{{.Name}}">{{end}})T",
         tmpl::make_value(js), R"T(<a href="x"><a href="xjavascript:x"><p title="xjavascript:x">)T"},
    };
    for (const Row& r : rows) {
        Set set;
        std::string out;
        ASSERT_EQ(set.add_text("t.gohtml", r.text), "");
        EXPECT_EQ(set.render("t.gohtml", r.data, out), "") << r.text;
        EXPECT_EQ(out, r.want) << r.text;
    }
}

// Where only the sound reading refuses a template (the reference engine
// takes the later call to end where it starts, in element text, and renders
// the rest into the comment), the error is the sound reading's.
TEST(TmplHtmlSet, LaterCallIntoACommentFailsWithItsOwnError) {
    Set set;
    std::string out;
    ASSERT_EQ(set.add_text("t.gohtml", R"T({{define "d"}}<!--{{end}}{{template "d"}}-->{{template "d"}})T"), "");
    EXPECT_EQ(set.render("t.gohtml", tmpl::Value{}, out),
              "html/template:t.gohtml: ends in a non-text context: {stateHTMLCmt delimNone urlPartNone "
              "jsCtxRegexp attrNone elementNone <nil>}");
}

// Each {{continue}} starts the loop's next pass from its own context, so
// each must agree with where the body ends, as each {{break}} must with
// where the loop ends. (The reference engine checks only the last
// {{continue}} of a body: after an earlier one, the next pass would print
// into a script what was escaped for element text.)
TEST(TmplHtmlSet, EveryContinueAgreesWithTheLoop) {
    Page p;
    p.Cards = {{"a", 1}, {"alert(1)//<b>", 2}};
    struct Row {
        const char* text;
        const char* want;  // the output, or the error when it starts with "html/template:"
    } rows[] = {
        {R"T({{range .Cards}}{{if eq .Name "a"}}<script>{{continue}}{{end}}{{.Name}}{{continue}}{{end}})T",
         "html/template:t.gohtml:1:73: at range loop continue: at range loop continue: {{range}} "
         "branches end in different contexts: {stateJS delimNone urlPartNone jsCtxRegexp attrNone "
         "elementScript <nil>}, {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
        {R"T({{range .Cards}}{{if .Weight}}<a href="{{continue}}{{end}}{{if .Weight}}{{continue}}{{end}}x{{end}})T",
         "html/template:t.gohtml:1:41: at range loop continue: {{range}} branches end in different "
         "contexts: {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, "
         "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
        {R"T({{range .Cards}}{{if eq .Name "a"}}<b>{{continue}}{{end}}{{.Name}}{{continue}}{{end}})T",
         "<b>alert(1)//&lt;b&gt;"},
    };
    for (const Row& r : rows) {
        Set set;
        std::string out;
        ASSERT_EQ(set.add_text("t.gohtml", r.text), "");
        const std::string err = set.render("t.gohtml", tmpl::make_value(p), out);
        EXPECT_EQ(err.empty() ? out : err, r.want) << r.text;
    }
}

// Failing copies that call each other are walked again after each failure
// only up to a bound: thirty templates, each calling the next twice from a
// context that already failed, would otherwise be walked 2^30 times.
TEST(TmplHtmlSet, FailingCallChainsStayLinear) {
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "{{define \"t" + std::to_string(i) + "\"}}{{template \"t" + std::to_string(i + 1) +
                "\" .}}{{template \"t" + std::to_string(i + 1) + "\" .}}{{end}}";
    text += R"T({{define "t30"}}x{{end}}{{if .}}<a href="{{end}}{{template "t0" .}})T";
    Set set;
    std::string out;
    ASSERT_EQ(set.add_text("t.gohtml", text), "");
    const std::string err = set.render("t.gohtml", tmpl::make_nil(), out);
    EXPECT_NE(err.find("{{if}} branches end in different contexts"), std::string::npos) << err;
}

// Parentheses and if/with nest without a limit: parsed, escaped and
// executed on explicit stacks, 20,000 levels render as the reference
// engine renders them.
TEST(TmplHtmlSet, NestingHasNoLimit) {
    auto nested = [](int parens, int ifs) {
        return "{{" + std::string(parens, '(') + "1" + std::string(parens, ')') + "}}" +
               [&] { std::string s; for (int i = 0; i < ifs; ++i) s += "{{if 1}}"; return s; }() + "x" +
               [&] { std::string s; for (int i = 0; i < ifs; ++i) s += "{{end}}"; return s; }();
    };
    Set ok;
    std::string out;
    ASSERT_EQ(ok.add_text("t.gohtml", nested(500, 499)), "");
    ASSERT_EQ(ok.render("t.gohtml", tmpl::make_nil(), out), "");
    EXPECT_EQ(out, "1x");
    std::string withs;
    for (int i = 0; i < 20000; ++i) withs += "{{with 1}}";
    withs += "<b>{{.}}</b>";
    for (int i = 0; i < 20000; ++i) withs += "{{end}}";
    const std::pair<std::string, std::string> deep_cases[] = {
        {nested(20000, 0), "1x"}, {nested(0, 20000), "1x"}, {withs, "<b>1</b>"}};
    for (const auto& [text, want] : deep_cases) {
        Set deep;
        ASSERT_EQ(deep.add_text("t.gohtml", text), "");
        out.clear();
        ASSERT_EQ(deep.render("t.gohtml", tmpl::make_nil(), out), "");
        EXPECT_EQ(out, want);
    }
}

// Every thread executes every template of one freshly parsed set, starting
// together, so that first executions race; the results must equal those of
// a set used from one thread.
TEST(TmplHtmlSet, ConcurrentFirstExecutions) {
    const char* names[] = {"page", "script", "card", "bad", "page", "nope", "copyerr"};
    Page p = sample();
    auto exec = [&](const Set& s, const char* n) {
        std::string out;
        const std::string err = n == std::string("card") ? s.render(n, tmpl::make_value(p.Cards[1]), out)
                                                         : s.render(n, tmpl::make_value(p), out);
        return out + "|" + err;
    };
    std::vector<std::string> want;
    {
        Set ref;
        parsed(ref);
        for (const char* n : names) want.push_back(exec(ref, n));
    }
    for (int round = 0; round < 5; ++round) {
        Set set;
        parsed(set);
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(std::size(names)));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (std::size_t k = 0; k < std::size(names); ++k) {
                    // Threads start at different templates.
                    std::size_t i = (k + static_cast<std::size_t>(t)) % std::size(names);
                    got[t][i] = exec(set, names[i]);
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
    }
}

// Values JSON cannot carry: a NaN becomes null with the encoder's complaint,
// invalid UTF-8 and U+2028 in a string their escapes.
TEST(TmplHtmlSet, JsValueOfUnencodableNumber) {
    Set set;
    std::string out;
    ASSERT_EQ(set.add_text("js.gohtml", "<script>var x = {{.}};</script>"), "");
    ASSERT_EQ(set.render("js.gohtml", tmpl::make_float(std::nan("")), out), "");
    EXPECT_EQ(out, "<script>var x =  /* json: unsupported value: NaN */null ;</script>");
    out.clear();
    ASSERT_EQ(set.render("js.gohtml", tmpl::make_string("\xff\xe2\x80\xa8"), out), "");
    EXPECT_EQ(out, R"T(<script>var x = "\ufffd\u2028";</script>)T");
}

}  // namespace

// The direct escaper chains and the step-by-step path write the same bytes
// for every kind of value in every context the direct ones take (and in a
// few they leave to the steps).
TEST(TmplHtmlSet, DirectChainsWriteWhatTheStepsWrite) {
    using J = tmpl::Json;
    auto str = [](std::string v) { J j; j.t = J::T::String; j.s = std::move(v); return j; };
    auto num = [](std::int64_t v) { J j; j.t = J::T::Int; j.i = v; return j; };
    auto flt = [](double v) { J j; j.t = J::T::Float; j.d = v; return j; };
    J data;
    data.t = J::T::Object;
    data.o["clean"] = str("plainword");
    data.o["short"] = str("ab");
    data.o["dirty"] = str("a<b&c\"d'e`f=g h+");
    data.o["uni"] = str("\xc3\xa9\xe2\x80\xa8x\xc2\xa0y\xff");
    data.o["bad"] = str(std::string("x\0y", 3));
    data.o["n"] = num(-42);
    data.o["big"] = num(9007199254740993);
    data.o["f"] = flt(1.5e21);
    data.o["g"] = flt(-0.25);
    data.o["t"].t = J::T::Bool;
    data.o["z"].t = J::T::Null;
    J& l = data.o["l"];
    l.t = J::T::Array;
    l.a = {num(1), str("x"), J{}};
    J& m = data.o["m"];
    m.t = J::T::Object;
    m.o["k"] = str("<v>");
    std::string values;
    for (const char* k : {"clean", "short", "dirty", "uni", "bad", "n", "big", "f", "g", "t", "z", "l", "m", "missing"})
        values += std::string("{{.") + k + "}}|";
    const std::string contexts[] = {
        "<p>" + values + "</p>", "<a title=\"" + values + "\">", "<a title=" + values + ">",
        "<textarea>" + values + "</textarea>", "<s onclick=\"" + values + "\">", "<script>" + values + "</script>",
        "<a href=\"" + values + "\">", "<a href=\"/x?q=" + values + "\">", "<script>'" + values + "'</script>",
        "<style>p{color:'" + values + "'}</style>"};
    for (const std::string& text : contexts) {
        std::string out[2];
        for (bool direct : {true, false}) {
            tmpl::html::use_direct_chains(direct);
            Set set;
            ASSERT_EQ(set.add_text("t", text), "");
            EXPECT_EQ(set.render("t", tmpl::make_json(data), out[direct]), "");
        }
        EXPECT_EQ(out[true], out[false]) << text;
    }
    tmpl::html::use_direct_chains(true);
}

// The HTML set's own behaviour: names, repeated failures, and many threads
// executing a fresh set at once.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "gotemplate/html/escapers.hpp"
#include "gotemplate/html/template.hpp"

namespace {

using gotemplate::html::Set;

// Templates reach these fields through the descriptors that template_type returns, under the names
// given there, so a field added here stays unknown to them until it gets an entry in that table.
struct Card {
    std::string Name;
    std::int64_t Weight = 0;
};
// The unnamed parameter only selects the overload. Both statics are built once, on the first call,
// and that initialisation is thread-safe, so each caller gets the same descriptor address.
const gotemplate::TypeDesc* template_type(const Card*) {
    static const gotemplate::FieldDesc f[] = {gotemplate::field<&Card::Name>("Name"),
                                              gotemplate::field<&Card::Weight>("Weight")};
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.Card", f};
    return &t;
}
struct Page {
    std::vector<Card> Cards;
};
// A named function because field_ref takes its address as a template argument, so the element
// list's type is supplied by a call instead of an object.
const gotemplate::TypeDesc* cards_type() { return gotemplate::vector_type<Card>("[]main.Card"); }
const gotemplate::TypeDesc* template_type(const Page*) {
    static const gotemplate::FieldDesc f[] = {
        gotemplate::field_ref<&Page::Cards, &cards_type>("Cards")};
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.Page", f};
    return &t;
}

// The adjacent literals join into one source text. "card" is called from an attribute, element
// text and a script, so one body needs several escapings. In "bad" the value follows either
// nothing or "/x?", which leaves its place in the URL undecided.
constexpr std::string_view kPage = R"T({{define "card"}}{{.Name}}{{end}})T"
    R"T({{define "page"}}{{range .Cards}}<a title="{{template "card" .}}" href="/p/{{.Name}}?w={{.Weight}}")T"
    R"T( onclick="show({{.}})">{{template "card" .}}</a>{{end}}{{end}})T"
    R"T({{define "script"}}<script>var names = [{{range .Cards}}{{template "card" .}},{{end}}];</script>{{end}})T"
    R"T({{define "bad"}}<a href="{{if .Cards}}/x?{{end}}{{.Cards}}">{{end}})T";

// Each name carries characters that need escaping: i = 1 gives the name n<1&" with weight 10.
Page sample() {
    Page p;
    for (int i = 0; i < 20; ++i) p.Cards.push_back({"n<" + std::to_string(i) + "&\"", i * 10});
    return p;
}

TEST(HtmlSet, UnknownNameIsAnError) {
    Set set;
    std::string err, out;
    ASSERT_TRUE(set.Parse("t.gohtml", "x", &err)) << err;
    EXPECT_EQ(set.Execute("nope", gotemplate::make_nil(), out), R"T(html/template: "nope" is undefined)T");
    EXPECT_FALSE(set.Defined("nope"));
    EXPECT_TRUE(set.Defined("t.gohtml"));
}

TEST(HtmlSet, EmptyFileListIsAnError) {
    Set set;
    std::string err;
    EXPECT_FALSE(set.ParseFiles({}, &err));
    EXPECT_EQ(err, "html/template: no files named in call to ParseFiles");
}

// Both failing calls and the good one share `out`: it must still be empty after the failures, or
// the exact comparison at the end would not hold.
TEST(HtmlSet, EscapingFailureRepeatsAndSparesOtherTemplates) {
    Set set;
    std::string err;
    ASSERT_TRUE(set.Parse("t.gohtml", kPage, &err)) << err;
    Page p = sample();
    std::string out;
    auto e1 = set.Execute("bad", gotemplate::make_value(p), out);
    auto e2 = set.Execute("bad", gotemplate::make_value(p), out);
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1, e2);
    EXPECT_NE(e1->find("ambiguous context within a URL"), std::string::npos) << *e1;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(set.Execute("card", gotemplate::make_value(p.Cards[0]), out));
    EXPECT_EQ(out, "n&lt;0&amp;&#34;");
}

// The quote in the name a b" shows each context: &#34; in the title and text, %22 in the path, and
// in onclick first \" as JSON, then \&#34; for the attribute.
TEST(HtmlSet, CalleeEscapedPerContextAndReusable) {
    Set set;
    std::string err, out;
    ASSERT_TRUE(set.Parse("t.gohtml", kPage, &err)) << err;
    Page p;
    p.Cards.push_back({"a b\"", 5});
    ASSERT_FALSE(set.Execute("page", gotemplate::make_value(p), out));
    EXPECT_EQ(out, R"T(<a title="a b&#34;" href="/p/a%20b%22?w=5" onclick="show({&#34;Name&#34;:&#34;a b\&#34;&#34;,&#34;Weight&#34;:5})">a b&#34;</a>)T");
    // The callee, escaped for element text as part of "page", runs alone too.
    out.clear();
    ASSERT_FALSE(set.Execute("card", gotemplate::make_value(p.Cards[0]), out));
    EXPECT_EQ(out, "a b&#34;");
}

// Every thread executes every template of one freshly parsed set, starting
// together, so that first executions race; the results must equal those of
// a set used from one thread.
TEST(HtmlSet, ConcurrentFirstExecutions) {
    const char* names[] = {"page", "script", "card", "bad", "page", "nope"};
    Page p = sample();
    std::vector<std::string> want;
    {
        Set ref;
        std::string err;
        ASSERT_TRUE(ref.Parse("t.gohtml", kPage, &err)) << err;
        for (const char* n : names) {
            std::string out;
            // The std::string makes this compare text, not pointers. "card" reads .Name, so it
            // gets a Card; the others get the Page.
            auto e = n == std::string("card") ? ref.Execute(n, gotemplate::make_value(p.Cards[1]), out)
                                              : ref.Execute(n, gotemplate::make_value(p), out);
            // Output and error are joined, so a partial output or a changed message both show up
            // as a difference.
            want.push_back(out + "|" + e.value_or(""));
        }
    }
    // Only a fresh set has first executions left to race, hence a new one each round.
    for (int round = 0; round < 5; ++round) {
        Set set;
        std::string err;
        ASSERT_TRUE(set.Parse("t.gohtml", kPage, &err)) << err;
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        // Sized before any thread starts; each thread then writes only its own element, so no lock
        // is needed.
        std::vector<std::vector<std::string>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop changes it while threads run.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (std::size_t k = 0; k < std::size(names); ++k) {
                    // Threads start at different templates.
                    std::size_t i = (k + static_cast<std::size_t>(t)) % std::size(names);
                    std::string out;
                    auto e = names[i] == std::string("card")
                                 ? set.Execute(names[i], gotemplate::make_value(p.Cards[1]), out)
                                 : set.Execute(names[i], gotemplate::make_value(p), out);
                    got[t].resize(std::size(names));
                    got[t][i] = out + "|" + e.value_or("");
                }
            });
        }
        // Joining first makes `got` complete to read and keeps `set` and `start` alive while
        // threads use them.
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
    }
}

TEST(HtmlEscapers, JsValueOfUnencodableNumber) {
    std::string out;
    gotemplate::html::append_js_value(out, gotemplate::make_float(std::nan("")));
    EXPECT_EQ(out, " /* json: unsupported value: NaN */null ");
    out.clear();
    gotemplate::html::append_js_value(out, gotemplate::make_string("\xff\xe2\x80\xa8"));
    EXPECT_EQ(out, R"T("\ufffd\u2028")T");
}

}  // namespace

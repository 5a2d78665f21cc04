// The context automaton over literal template text: the context each text
// ends in, the error it gives, or the bytes written for it (comments
// dropped, a stray '<' written as "&lt;"), each as the reference engine
// reports it for the same text as a whole template.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/html/context.hpp"

namespace {

using namespace tmpl::html;

// One literal text and the single string that outcome() must return for it. The first character of
// want tells the three kinds of result apart, so a row checks either the end context, the error or
// the written bytes, never two at once. Both fields are C strings, so a row cannot hold a NUL
// byte: the text would end there.
struct Row {
    const char* text;
    // "{state ...}": the end context; "!text": the error; "=bytes": the text
    // ends in element text and is written as bytes.
    const char* want;
};

// Neighbouring rows often differ by one detail that changes the answer. "x = " ends in jsCtxRegexp
// but "x " in jsCtxDivOp, which decides whether a following '/' opens a regular expression or
// divides. "x++ " is a finished operand and gives jsCtxDivOp, while the third plus of "x+++ " is
// an operator waiting for its right side and gives jsCtxRegexp. Keep such pairs together when
// adding rows, since either one alone would pass with a constant answer.
const Row kRows[] = {
    {"<a href=\"/p?q=",
     "{stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a href=x",
     "{stateURL delimSpaceOrTagEnd urlPartPreQuery jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a title='",
     "{stateAttr delimSingleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<p style=\"color: ",
     "{stateCSS delimDoubleQuote urlPartNone jsCtxRegexp attrStyle elementNone <nil>}"},
    {"<img srcset=\"",
     "{stateSrcset delimDoubleQuote urlPartNone jsCtxRegexp attrSrcset elementNone <nil>}"},
    {"<a onclick=\"f(",
     "{stateJS delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
    {"<a data-href=\"",
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a xlink:href=\"",
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a xmlns:x=\"",
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a imagesrcset=\"",
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a srclang=\"",
     "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a data-=\"",
     "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<script>x = ",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>x ",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>x++ ",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>return ",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>a.return ",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>1. ",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>x+++ ",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>a -- ",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>a.",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>x \xe2\x80\xa8",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>\xc3\xa9",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>xtypeof",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>$in",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>a)",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>a}",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>a\v",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script>\"a",
     "{stateJSDqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>'a",
     "{stateJSSqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>`a",
     "{stateJSBqStr delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>/re",
     "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>/[a]",
     "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>/* c",
     "{stateJSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>// c",
     "{stateJSLineCmt delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>x</script",
     "{stateJSRegexp delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<script>x</script/",
     "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<ScRiPt>x",
     "{stateJS delimNone urlPartNone jsCtxDivOp attrNone elementScript <nil>}"},
    {"<script type=\"text/template\">",
     "=<script type=\"text/template\">"},
    {"<script type=\"module\">",
     "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
    {"<style>p { ",
     "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>\"a?",
     "{stateCSSDqStr delimNone urlPartQueryOrFrag jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>url(a",
     "{stateCSSURL delimNone urlPartPreQuery jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>url( \"a",
     "{stateCSSDqURL delimNone urlPartPreQuery jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>url('a",
     "{stateCSSSqURL delimNone urlPartPreQuery jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>url(a b",
     "{stateCSS delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<style>/* c",
     "{stateCSSBlockCmt delimNone urlPartNone jsCtxRegexp attrNone elementStyle <nil>}"},
    {"<textarea>",
     "{stateRCDATA delimNone urlPartNone jsCtxRegexp attrNone elementTextarea <nil>}"},
    {"<title>a",
     "{stateRCDATA delimNone urlPartNone jsCtxRegexp attrNone elementTitle <nil>}"},
    {"<!-- x",
     "{stateHTMLCmt delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a ",
     "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a b",
     "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a b ",
     "{stateAfterName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a b=",
     "{stateBeforeValue delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a b = \"",
     "{stateAttr delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<a.b",
     "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"<scr:ipt>",
     "=<scr:ipt>"},
    {"<a onclick=\"x = &#39;",
     "{stateJSSqStr delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
    {"<a onclick=\"x = &QUOT;",
     "{stateJSDqStr delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone <nil>}"},
    {"<a href=\" ",
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a href=\" a",
     "{stateURL delimDoubleQuote urlPartPreQuery jsCtxRegexp attrURL elementNone <nil>}"},
    {"<a <b>",
     "!\"<\" in attribute name: \" <b>\""},
    {"<a h\"ref>",
     "!\"\\\"\" in attribute name: \" h\\\"ref>\""},
    {"<a =\"x\">",
     "!expected space, attr name, or end of tag, but got \"=\\\"x\\\">\""},
    {"<a title=a<b>",
     "!\"<\" in unquoted attr: \"a<b\""},
    {"<a title=x\"y>",
     "!\"\\\"\" in unquoted attr: \"x\\\"y\""},
    {"<input value=onclick=>",
     "!\"=\" in unquoted attr: \"onclick=\""},
    {"<script>x = \"a\\",
     "!unfinished escape sequence in JS string: \"a\\\\\""},
    {"<script>x = /[a</script>",
     "!unfinished JS regexp charset: \"[a\""},
    {"<style>p { a: \"b\\",
     "!unfinished escape sequence in CSS string: \"b\\\\\""},
    {"<a onclick=\"x=&#39;a\\\">",
     "=<a onclick=\"x=&#39;a\\\">"},
    {"<a xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<",
     "!\"<\" in attribute name: \" xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},
    {"a < b <3 <!doctype html> <!x </!x <",
     "=a &lt; b &lt;3 <!doctype html> &lt;!x &lt;/!x &lt;"},
    {"a<!-- b -->c",
     "=ac"},
    {"<textarea><x</textarea>",
     "=<textarea>&lt;x</textarea>"},
    {"<script>a/*b*/c</script>",
     "=<script>a c</script>"},
    {"<script>a/*b\nc*/d</script>",
     "=<script>a\nd</script>"},
    {"<script>a//b\nc</script>",
     "=<script>a\nc</script>"},
    {"<script>a/*f</script>",
     "=<script>a  </script>"},
    {"<style>a/*b*/c</style>",
     "=<style>a c</style>"},
    {"<a onclick=\"a/*b*/c\">",
     "=<a onclick=\"a/*b*/c\">"},
};

// Runs one text from the starting context and folds whatever happens into the notation of
// Row::want, so the table needs only one string comparison. The result owns its bytes and does not
// refer to the local arena or out.
std::string outcome(std::string_view text) {
    Failures arena;
    std::string out;
    // A default Context is plain element text, the place where a whole template begins.
    Context c = advance_text(Context{}, text, out, arena);
    // Errors are tested first because an error has no end context to compare. Bytes already
    // written to out are dropped, so an error row says nothing about them.
    if (c.is_error()) return "!" + c.fail->text;
    // Only texts that end back in element text have their bytes compared: "a<!-- b -->c" gives
    // "=ac". For a text ending anywhere else, describe() reports the context and out is ignored.
    if (c.state == State::Text) return "=" + out;
    return describe(c);
}

TEST(HtmlContext, TextAsTheReferenceEngineReadsIt) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the text because the loop gives no other clue to the row.
    for (const Row& r : kRows) EXPECT_EQ(outcome(r.text), r.want) << "text: " << r.text;
}

// A text may end inside a comment and the next one continue it: each piece
// of a JS or CSS block comment becomes one space (or a line end, in JS, when
// it holds one).
TEST(HtmlContext, CommentsSplitAcrossTexts) {
    struct Split {
        const char* a;
        const char* b;
        const char* want;
    } rows[] = {
        {"<script>a/*b", "*/c</script>", "<script>a  c</script>"},
        {"<script>a/*", "</script>", "<script>a</script>"},
        {"<script>a/*b", "c</script>", "<script>a   </script>"},
        {"<script>a/*x", "\ny*/b</script>", "<script>a \nb</script>"},
        {"<script>a//b", "c\nd</script>", "<script>a\nd</script>"},
        {"a<!--b", "c-->d", "ad"},
    };
    for (const auto& r : rows) {
        // Each row gets its own arena and output, but both calls of a row share them: out has to
        // collect the bytes of the first text and then of the second to equal want.
        Failures arena;
        std::string out;
        Context c = advance_text(Context{}, r.a, out, arena);
        c = advance_text(c, r.b, out, arena);
        // Each row closes what it opened, with </script> or -->, so the end is always element
        // text. This catches a comment that was dropped correctly but never left.
        EXPECT_EQ(c.state, State::Text) << r.a << " | " << r.b;
        EXPECT_EQ(out, r.want) << r.a << " | " << r.b;
    }
}

// The suffix is what distinguishes the copies of one template escaped for different contexts, so
// two contexts that differ must not share one. Fields holding their zero value are left out, which
// keeps the names short.
TEST(HtmlContext, CopySuffixNamesTheNonZeroFields) {
    Failures arena;
    std::string out;
    // The starting context has only zero fields and gives an empty suffix, so a template called in
    // element text keeps its plain name.
    EXPECT_EQ(copy_suffix(Context{}), "");
    Context c = advance_text(Context{}, "<a href=\"?", out, arena);
    // The '?' is what adds urlPartQueryOrFrag. jsCtxRegexp and elementNone are missing because
    // they are zero values, not because the context lacks them.
    EXPECT_EQ(copy_suffix(c), "$htmltemplate_stateURL_delimDoubleQuote_urlPartQueryOrFrag_attrURL");
    // out still holds the bytes of the previous call. That does no harm here, as this test looks
    // only at contexts.
    c = advance_text(Context{}, "<script>x", out, arena);
    // After the operand x the JS reading is jsCtxDivOp, which is not zero and so appears, while
    // the delimiter, URL part and attribute are all zero and do not.
    EXPECT_EQ(copy_suffix(c), "$htmltemplate_stateJS_jsCtxDivOp_elementScript");
}

// Two branches may end differently and still be joined when the difference can be carried as
// Unknown or removed by stepping one side forward. Any other difference is an error, as the last
// case shows.
TEST(HtmlContext, BranchesMergeOnUrlPartJsReadingAndNudges) {
    Failures arena;
    std::string out;
    // Gives the context after a text read from the start. Failures go to the arena of the whole
    // test, so they outlast the merges; the bytes piling up in out are not examined.
    auto at = [&](const char* text) { return advance_text(Context{}, text, out, arena); };
    // "x" ends before any query and "x?" inside one. All other fields agree, so the merge keeps
    // the URL context and marks only its part Unknown.
    Context u = merge_branches(at("<a href=\"x"), at("<a href=\"x?"), arena, "if", 0, nullptr);
    EXPECT_EQ(u.url, UrlPart::Unknown);
    // A '/' after "x" would divide and after "x+" would open a regular expression, so the joined
    // JS reading is Unknown instead of either guess.
    Context j = merge_branches(at("<script>x"), at("<script>x+"), arena, "if", 0, nullptr);
    EXPECT_EQ(j.js, JsCtx::Unknown);
    // The first branch stops right after '=', the second has already entered an unquoted value
    // without reading a byte. The merge moves the first one forward, so the result is the
    // attribute value ended by a space or the tag's end.
    Context n = merge_branches(at("<p title="), value_start(at("<p title=")), arena, "if", 0, nullptr);
    EXPECT_EQ(n.state, State::Attr);
    EXPECT_EQ(n.delim, Delim::SpaceOrTagEnd);
    // A URL attribute and element text have nothing in common to carry on with, so this merge must
    // fail. The empty text leaves the starting context unchanged.
    Context e = merge_branches(at("<a href=\""), at(""), arena, "with", 7, nullptr);
    // ASSERT, because the checks below read e.fail and have no meaning without an error.
    ASSERT_TRUE(e.is_error());
    // The message takes its keyword from the argument "with" and lists the two contexts in the
    // order they were passed.
    EXPECT_EQ(e.fail->text,
              "{{with}} branches end in different contexts: {stateURL delimDoubleQuote urlPartNone "
              "jsCtxRegexp attrURL elementNone <nil>}, {stateText delimNone urlPartNone jsCtxRegexp "
              "attrNone elementNone <nil>}");
    // The position given to the merge is carried into the failure, so the error can point at the
    // branching action.
    EXPECT_EQ(e.fail->pos, 7u);
}

}  // namespace

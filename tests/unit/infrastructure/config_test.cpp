/*
 * Pins down how TOML text becomes configuration strings: key lower-casing, value formatting,
 * search directories, parse errors with positions and a nesting limit. Many tests run a table of
 * inputs against exact expected text. Tests that need a parsed configuration build their own
 * ConfigStore, often through Parsed, while the last two load the shared Store() before calling
 * ValidateVariablesAreSet or GetAPIHost, which read it. Some also change environment variables or
 * the working directory, which belong to the whole process.
 */
#include "internal/infrastructure/Config.hpp"
#include "goquote/quote.hpp"
#include "path/clean.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace quorvane::infrastructure;

// Expected texts are those of Go's strconv.Quote, os.ExpandEnv,
// filepath.Clean and strconv.FormatFloat(f, 'f', -1, 64).
TEST(Config, QuotesAsGo) {
    struct {
        std::string in, out;
    } cases[] = {
        {"config.toml", R"("config.toml")"},
        {"[/srv/site]", R"("[/srv/site]")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\t\x01\x7f\a\v", R"("\n\t\x01\x7f\a\v")"},
        {"é ü", "\"é ü\""},
        {"\u00a0x", R"("\u00a0x")"},
        {"\xff", R"("\xff")"},
        {"\U0001F600", "\"\U0001F600\""},
        {"\u200b", R"("\u200b")"},
        {"\U000E0001", R"("\U000e0001")"},
        {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
        {"\u0378", R"("\u0378")"},              // unassigned
        {"日本", "\"日本\""},
    };
    for (const auto& c : cases) EXPECT_EQ(goquote::Quote(c.in), c.out) << c.out;
}

TEST(Config, ExpandEnv) {
    setenv("QV_A", "alpha", 1);
    setenv("QV_EMPTY", "", 1);
    unsetenv("QV_NOPE");
    // "$$" asks for a variable named "$", so that one has to be absent for the empty result below.
    unsetenv("$");
    // A name runs on through letters, digits and underscores, so "$QV_Ab" looks up QV_Ab, not
    // QV_A. A digit is a whole name: "$1x" leaves "x". A "$" with no name behind it stays, and an
    // unclosed "${" loses just those two characters.
    struct {
        std::string in, out;
    } cases[] = {
        {"$QV_A/x", "alpha/x"}, {"${QV_A}y", "alphay"}, {"$QV_Ab", ""},     {"$", "$"},
        {"a$", "a$"},           {"${}", ""},            {"${QV_A", "QV_A"}, {"$$", ""},
        {"${1}", ""},           {"$QV_NOPE/z", "/z"},   {"a$/b", "a$/b"},   {"${QV_A}${QV_EMPTY}.", "alpha."},
        {"$1x", "x"},           {"./", "./"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.out) << c.in;
}

TEST(Config, CleansPathsAsGo) {
    // Cleaning works on the text alone: ".." removes the name before it, is dropped at the root,
    // and is kept at the start of a relative path.
    struct {
        std::string in, out;
    } cases[] = {
        {"", "."},         {"/", "/"},        {"//a//b/", "/a/b"},          {"a/./b/..", "a"},
        {"/../x", "/x"},   {"a/..", "."},     {"../../a/../b", "../../b"}, {"./", "."},
        {"/srv/site/.", "/srv/site"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvpath::Clean(c.in), c.out) << c.in;
}

TEST(Config, FormatFloat) {
    struct {
        double in;
        std::string out;
    } cases[] = {
        {3.14, "3.14"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {0.30000000000000004, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {42.0, "42"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out);
    // The smallest positive double: its one digit stands in the 324th decimal place, after 323
    // zeros.
    EXPECT_EQ(FormatFloat(5e-324), "0." + std::string(323, '0') + "5");
}

namespace {
ConfigStore Parsed(std::string_view text) {
    ConfigStore s;
    std::string err = s.ReadFromText(text);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a store.
    EXPECT_EQ(err, "");
    return s;
}
}  // namespace

TEST(Config, ValuesAsText) {
    // Empty text alone can't tell a missing key from an empty string, an array or a table, so each
    // case also checks whether the key is set. Floats are written without an exponent: 1.5e3 gives
    // "1500".
    struct {
        std::string toml, text;
        bool set;
    } cases[] = {
        {R"(TemplateLocation = "/srv/site")", "/srv/site", true},
        {R"(templatelocation = "a")", "a", true},
        {R"(TEMPLATELOCATION = "b")", "b", true},
        {"\"TEMPLATELOCAT\u0130ON\" = \"c\"", "c", true},  // lower-cased as Go does: U+0130 -> 'i'
        {"\"TEMPLATELOCAT\u0131ON\" = \"d\"", "", false},  // dotless i has no upper case to undo
        {"\"TEMPLATE\u212aOCATION\" = \"e\"", "", false},   // Kelvin sign lower-cases to 'k', not 'l'
        {R"(TemplateLocation = "")", "", true},
        {"TemplateLocation = 42", "42", true},
        {"TemplateLocation = -7", "-7", true},
        {"TemplateLocation = 1.5e3", "1500", true},
        {"TemplateLocation = inf", "+Inf", true},
        {"TemplateLocation = nan", "NaN", true},
        {"TemplateLocation = true", "true", true},
        {"TemplateLocation = false", "false", true},
        {"TemplateLocation = [1, 2]", "", true},
        {"[TemplateLocation]\nx = 1", "", true},
        {"TemplateLocation = 1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z", true},
        {"TemplateLocation = 1979-05-27", "1979-05-27", true},
        {"[site]\nTemplateLocation = \"x\"", "", false},  // not at the top level
        {"Other = 1", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        ConfigStore s = Parsed(c.toml);
        EXPECT_EQ(s.GetString("TemplateLocation"), c.text) << c.toml;
        EXPECT_EQ(s.IsSet("templateLOCATION"), c.set) << c.toml;
    }
}

// Unicode keys both ways: in the file and in the lookup.
TEST(Config, KeysLowerCasedRuneByRune) {
    ConfigStore s = Parsed("\"\u00c9T\u00c9\" = \"summer\"\n[\"\u03a3\"]\n\"\u0130\" = 1\n");
    EXPECT_EQ(s.GetString("\u00e9t\u00e9"), "summer");
    EXPECT_EQ(s.GetString("\u00c9T\u00c9"), "summer");
    EXPECT_EQ(s.GetString("\u03c3.i"), "1");
    EXPECT_EQ(s.GetString("\u03a3.\u0130"), "1");
}

TEST(Config, KeysLowerCasedExceptInsideArrays) {
    ConfigStore s = Parsed(R"(
        [Outer.Inner]
        DeepKey = "deep"
        [[List]]
        KeptAsWritten = "x"
    )");
    EXPECT_EQ(s.GetString("OUTER.inner.deepkey"), "deep");
    EXPECT_TRUE(s.IsSet("outer.inner"));
    EXPECT_FALSE(s.IsSet("outer.nope"));
    EXPECT_FALSE(s.IsSet("outer.inner.deepkey.more"));

    // LowerKeys is called directly here because GetString gives an array as empty text and so
    // can't show the keys inside it.
    toml::table t = LowerKeys(toml::parse("[[List]]\nKeptAsWritten = 1\n[A]\nB = 2"));
    const toml::array* arr = t["list"].as_array();
    ASSERT_NE(arr, nullptr);
    EXPECT_TRUE(arr->at(0).as_table()->contains("KeptAsWritten"));
    EXPECT_TRUE(t["a"]["b"].is_integer());
}

TEST(Config, ByteOrderMarksSkipped) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain literal would end. FF FE also begins the
    // mark FF FE 00 00, so the longer one must win, or two zero bytes would be left before the
    // key.
    for (std::string bom : {"\xEF\xBB\xBF"s, "\xFE\xFF"s, "\xFF\xFE"s, "\x00\x00\xFE\xFF"s, "\xFF\xFE\x00\x00"s}) {
        ConfigStore s = Parsed(bom + "TemplateLocation = \"t\"\n");
        EXPECT_EQ(s.GetString("TemplateLocation"), "t");
    }
}

TEST(Config, ParseErrorNamesLineAndColumn) {
    // In "b = = 2" the second "=" is at column 5, counted from 1. The other two cases pin only the
    // line.
    struct {
        std::string toml, prefix;
    } cases[] = {
        {"a = 1\nb = = 2\n", "While parsing config: (2, 5): "},
        {"TemplateLocation = \"unterminated\n", "While parsing config: (1, "},
        {"a = 1\na = 2\n", "While parsing config: (2, "},
    };
    for (const auto& c : cases) {
        ConfigStore s;
        std::string err = s.ReadFromText(c.toml);
        ASSERT_NE(err, "") << c.toml;
        EXPECT_EQ(err.substr(0, c.prefix.size()), c.prefix) << err;
        EXPECT_GT(err.size(), c.prefix.size() + 2) << err;  // a reason follows
    }
}

TEST(Config, SearchPathsExpandedAbsoluteAndUnique) {
    setenv("QV_DIR", "/srv/site", 1);
    // Four calls leave two entries. "$QV_DIR/./" and "/srv//site" both come to /srv/site, "rel/.."
    // cleans to the working directory, and the empty string adds no entry of its own.
    ConfigStore s;
    s.AddConfigPath("$QV_DIR/./");
    s.AddConfigPath("/srv//site");
    s.AddConfigPath("");
    s.AddConfigPath("rel/..");
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(s.ConfigPaths().size(), 2u);
    EXPECT_EQ(s.ConfigPaths()[0], "/srv/site");
    EXPECT_EQ(s.ConfigPaths()[1], cwd);
    std::free(cwd);

    s.SetConfigName("config.toml");
    s.SetConfigType("toml");
    ConfigStore none;
    none.SetConfigName("c\"x");
    none.AddConfigPath("/nonexistent-qv/a b");
    none.AddConfigPath("/nonexistent-qv/c");
    // The name and the whole bracketed list are each quoted as one text, with the directories
    // separated by a space.
    EXPECT_EQ(none.ReadInConfig(),
              R"(Config File "c\"x" Not Found in "[/nonexistent-qv/a b /nonexistent-qv/c]")");
}

// With the working directory deleted, "./" cannot be made absolute: nothing
// is added (not "/", where a stray config.toml would be read), and the search
// fails naming no directory.
TEST(Config, DeletedWorkingDirectoryAddsNoDirectory) {
    // Taken while the working directory still exists, so that the test can go back to it: later
    // tests in the process need a valid one.
    auto home = std::filesystem::current_path();
    auto gone = std::filesystem::temp_directory_path() / ("qv-gone-" + std::to_string(getpid()));
    std::filesystem::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);
    ConfigStore s;
    s.SetConfigName("config.toml");
    s.SetConfigType("toml");
    s.AddConfigPath("./");
    EXPECT_TRUE(s.ConfigPaths().empty());
    EXPECT_EQ(s.ReadInConfig(), R"(Config File "config.toml" Not Found in "[]")");
    s.AddConfigPath("/srv/abs");  // an absolute directory needs no working directory
    ASSERT_EQ(chdir(home.c_str()), 0);
    EXPECT_EQ(s.ConfigPaths(), std::vector<std::string>{"/srv/abs"});
}

// Dotted keys and headers nest one table per dot; far too many are refused
// with a position instead of overflowing the stack. Dots in strings, comments
// and values spread over lines do not count.
TEST(Config, DeepNestingRefused) {
    auto dots = [](int n) {
        std::string s = "a";
        for (int i = 0; i < n; ++i) s += ".a";
        return s;
    };
    for (std::string text : {dots(100000) + " = 1\n", "x = 1\n[" + dots(100000) + "]\n"}) {
        ConfigStore s;
        std::string err = s.ReadFromText(text);
        std::string want = std::string("While parsing config: (") + (text[0] == 'x' ? "2" : "1") + ", ";
        EXPECT_EQ(err.substr(0, want.size()), want) << err;
    }
    // None of these 5,000-dot runs nests anything, and neither do the 3,000 floats with a dot
    // each. Only the key of 500 dots does, and that is within the limit.
    std::string many = "k = \"" + std::string(5000, '.') + "\" # " + std::string(5000, '.') + "\n" +
                       "m = '''\n" + std::string(5000, '.') + "\n'''\n" + "deep = 1\n" + dots(500) + " = 2\n" +
                       "floats = [\n";
    for (int i = 0; i < 3000; ++i) many += "1.5,\n";
    many += "]\n";
    ConfigStore s = Parsed(many);
    EXPECT_EQ(s.GetString("deep"), "1");
    EXPECT_EQ(s.GetString(dots(500)), "2");

    // An array carries the depth across lines: one inline table with a long
    // dotted key per line, each inside the last, nests far deeper than any
    // one line shows. Refused where it passes the limit (on line 4 here).
    std::string stacked = "x = [\n";
    for (int i = 0; i < 120; ++i) {
        stacked += '{';
        stacked += dots(900);
        stacked += " = [\n";
    }
    stacked += "1\n";
    for (int i = 0; i < 120; ++i) stacked += "]}\n";
    stacked += "]\n";
    ConfigStore refused;
    std::string err = refused.ReadFromText(stacked);
    EXPECT_EQ(err.substr(0, 26), "While parsing config: (4, ") << err;
    // A deep header and a deep key under it stay within the limit.
    std::string deep = "[";
    deep += dots(990);
    deep += "]\n";
    deep += dots(990);
    deep += " = [{k = 1.5}]\n";
    ConfigStore both = Parsed(deep);
    EXPECT_TRUE(both.IsSet(dots(990) + "." + dots(990)));
}

// In the expected message "Missing" is the key's name, spelled as the caller gave it. "Other" is
// not set either, but the message stops at the first such key in list order.
TEST(Config, ValidateNamesTheFirstMissingKey) {
    ASSERT_EQ(Store().ReadFromText("Present = 1\nEmpty = \"\"\n"), "");
    EXPECT_EQ(ValidateVariablesAreSet({}), "");
    EXPECT_EQ(ValidateVariablesAreSet({"present", "EMPTY"}), "");  // set, even to empty text
    EXPECT_EQ(ValidateVariablesAreSet({"PRESENT", "Missing", "Other"}),
              "Missing variable was not set!\nAborting application start!");
}

TEST(Config, APIHostDefaultAndOverride) {
    // An unset and an empty value both fall back on the default, and a key inside a table doesn't
    // count. The last case also shows that each load replaces the one before, or the override
    // would still be there.
    struct {
        std::string toml, host;
    } cases[] = {
        {"", "pokeapi.co"},
        {"APIHost = \"\"", "pokeapi.co"},
        {"apihost = \"127.0.0.1:8443\"", "127.0.0.1:8443"},
        {"[x]\nAPIHost = \"nested.example\"", "pokeapi.co"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Store().ReadFromText(c.toml), "");
        EXPECT_EQ(GetAPIHost(), c.host) << c.toml;
    }
}

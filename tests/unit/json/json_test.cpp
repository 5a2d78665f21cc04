// Decoding by Go's rules. The tables hold, for each input, what Go 1.19's
// encoding/json.Unmarshal gives for it into the same struct types (package
// "quorvane" for the API records, "qjsontest" for Misc): the error text and
// the fields filled, summarised as below.
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/domain/quorvane/RecordsJSON.hpp"
#include "json/json.hpp"

namespace {

// Element type of Misc::Items, there to test a list of records within a record.
struct Inner {
    std::string Tag;
};
// Gives the decoder a bool, a double and lists of strings, integers and records. The scalars have
// initial values so that a record the decoder never touched can still be summarised.
struct Misc {
    bool Flag = false;
    double Ratio = 0;
    std::vector<std::string> Tags;
    std::vector<std::int64_t> Nums;
    std::vector<Inner> Items;
};

}  // namespace

// A specialisation of qjson::Record tells the decoder which JSON key fills which member. It has to
// stand in a namespace that encloses qjson, so the unnamed namespace is closed before these two
// and opened again after them.
template <>
struct qjson::Record<Inner> {
    // Error messages put this name before the path of keys, as in "Go struct field Misc.ratio".
    static constexpr std::string_view name = "Inner";
    // Stands before the record's name where a message gives a record as the target type, as in
    // "type quorvane.PokemonMove" for the API records.
    static constexpr std::string_view package = "qjsontest";
    static constexpr auto fields = std::make_tuple(qjson::Field("tag", &Inner::Tag));
};
template <>
struct qjson::Record<Misc> {
    static constexpr std::string_view name = "Misc";
    static constexpr std::string_view package = "qjsontest";
    // The key texts given here also appear in error messages, so their spelling is part of what
    // kMisc expects.
    static constexpr auto fields = std::make_tuple(
        qjson::Field("flag", &Misc::Flag), qjson::Field("ratio", &Misc::Ratio),
        qjson::Field("tags", &Misc::Tags), qjson::Field("nums", &Misc::Nums),
        qjson::Field("items", &Misc::Items));
};

namespace {

using quorvane::PokemonDetails;
using quorvane::PokemonsAPIResponse;

// An empty err means that decoding succeeds; fields is the Summary of the record afterwards and is
// checked in either case. The views refer to string literals, which last as long as the program.
// Each ends at the first zero byte, so an input cannot hold one as written here.
struct Case {
    std::string_view in, err, fields;
};

// Joins what f gives for each element with commas. f has to return a std::string, since the
// separator before it is a plain character pointer. Empty texts keep their place: "a", "" and "b"
// give "a,,b".
template <class T, class F>
std::string Join(const std::vector<T>& v, F f) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + f(v[i]);
    return s;
}

// Keeps each summary on one line. Nothing but the newline is rewritten, so a decoded tab or quote
// stands as itself in the expected text.
std::string EscapeNewlines(const std::string& s) {
    std::string o;
    for (char c : s) o += c == '\n' ? std::string("\\n") : std::string(1, c);
    return o;
}

// name|weight|height|n:moves|n:types|image
std::string Summary(const PokemonDetails& d) {
    // The count before each list tells an empty list from one whose element has no name: "0:"
    // against "1:". In "2:,t" there are two types and the first is blank.
    return EscapeNewlines(
        d.Name + "|" + std::to_string(d.Weight) + "|" + std::to_string(d.Height) + "|" +
        std::to_string(d.Moves.size()) + ":" +
        Join(d.Moves, [](auto& m) { return m.Move.Name; }) + "|" +
        std::to_string(d.Types.size()) + ":" +
        Join(d.Types, [](auto& t) { return t.Type.Name; }) + "|" +
        d.Sprites.Other.OfficialArtwork.FrontDefault);
}

// count|next|previous|name=url,...
std::string Summary(const PokemonsAPIResponse& r) {
    // There is no count of results here, but a blank one still shows as "=", so an empty list and
    // a list with one blank element differ.
    return std::to_string(r.Count) + "|" + r.Next + "|" + r.Previous + "|" +
           Join(r.Results, [](auto& x) { return x.Name + "=" + x.URL; });
}

// flag|ratio|n:tags|[nums]|n:items, as Go's fmt prints them
std::string Summary(const Misc& m) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // keeping the sign of -0. It adds no terminating zero, so the end pointer it returns bounds
    // the string. Such a text is far shorter than the 64 bytes.
    std::string ratio(buf, std::to_chars(buf, buf + sizeof buf, m.Ratio).ptr);
    std::string nums = "[";
    for (std::size_t i = 0; i < m.Nums.size(); ++i)
        nums += (i ? " " : "") + std::to_string(m.Nums[i]);
    return std::string(m.Flag ? "true" : "false") + "|" + ratio + "|" +
           std::to_string(m.Tags.size()) + ":" + Join(m.Tags, [](auto& t) { return t; }) + "|" +
           nums + "]|" + std::to_string(m.Items.size()) + ":" +
           Join(m.Items, [](auto& x) { return x.Tag; });
}

// A syntax error leaves the record blank, wherever it stands. A value of the wrong kind leaves
// just its own field alone: the rest is filled and the first such error is reported. With weight
// 6.5 and height "x" the message names weight, and name is still filled. Of repeated keys the last
// usable value stays, whatever their case. A second list is written over the first, so an element
// that gives no name keeps the old one ("1:a"). null empties a list but leaves a string or number
// as it was.
const Case kDetails[] = {
    {"", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"   ", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{\"name\":\"a\"", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{\"name\":\"a\"}x", "invalid character 'x' after top-level value", "|0|0|0:|0:|"},
    {"{\"name\":\"a\"} ", "", "a|0|0|0:|0:|"},
    {"<html><body>404</body></html>", "invalid character '<' looking for beginning of value", "|0|0|0:|0:|"},
    {"\377", "invalid character '\303\277' looking for beginning of value", "|0|0|0:|0:|"},
    {"{\"name\":\"a\"}\377", "invalid character '\303\277' after top-level value", "|0|0|0:|0:|"},
    {"\200", "invalid character '\\u0080' looking for beginning of value", "|0|0|0:|0:|"},
    {"\255", "invalid character '\\u00ad' looking for beginning of value", "|0|0|0:|0:|"},
    {"\241", "invalid character '\302\241' looking for beginning of value", "|0|0|0:|0:|"},
    {"\x7f", "invalid character '\\x7f' looking for beginning of value", "|0|0|0:|0:|"},
    {"'", "invalid character '\\'' looking for beginning of value", "|0|0|0:|0:|"},
    {"{\"name\":\"a\",\"weight\":6.5,\"height\":7}", "json: cannot unmarshal number 6.5 into Go struct field PokemonDetails.weight of type int64", "a|0|7|0:|0:|"},
    {"{\"weight\":1e3}", "json: cannot unmarshal number 1e3 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":\"7\",\"height\":8}", "json: cannot unmarshal string into Go struct field PokemonDetails.weight of type int64", "|0|8|0:|0:|"},
    {"{\"weight\":true}", "json: cannot unmarshal bool into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":[1]}", "json: cannot unmarshal array into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":{}}", "json: cannot unmarshal object into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"name\":5}", "json: cannot unmarshal number into Go struct field PokemonDetails.name of type string", "|0|0|0:|0:|"},
    {"{\"name\":true,\"weight\":3}", "json: cannot unmarshal bool into Go struct field PokemonDetails.name of type string", "|3|0|0:|0:|"},
    {"{\"moves\":{}}", "json: cannot unmarshal object into Go struct field PokemonDetails.moves of type []quorvane.PokemonMoves", "|0|0|0:|0:|"},
    {"{\"moves\":\"x\"}", "json: cannot unmarshal string into Go struct field PokemonDetails.moves of type []quorvane.PokemonMoves", "|0|0|0:|0:|"},
    {"{\"moves\":[{\"move\":\"x\"}]}", "json: cannot unmarshal string into Go struct field PokemonMoves.moves.move of type quorvane.PokemonMove", "|0|0|1:|0:|"},
    {"{\"moves\":[{\"move\":{\"name\":1}}]}", "json: cannot unmarshal number into Go struct field PokemonMove.moves.move.name of type string", "|0|0|1:|0:|"},
    {"{\"sprites\":{\"other\":{\"official-artwork\":{\"front_default\":5}}}}", "json: cannot unmarshal number into Go struct field PokemonImage.sprites.other.official-artwork.front_default of type string", "|0|0|0:|0:|"},
    {"{\"sprites\":[]}", "json: cannot unmarshal array into Go struct field PokemonDetails.sprites of type quorvane.PokemonSprites", "|0|0|0:|0:|"},
    {"[]", "json: cannot unmarshal array into Go value of type quorvane.PokemonDetails", "|0|0|0:|0:|"},
    {"5", "json: cannot unmarshal number into Go value of type quorvane.PokemonDetails", "|0|0|0:|0:|"},
    {"\"x\"", "json: cannot unmarshal string into Go value of type quorvane.PokemonDetails", "|0|0|0:|0:|"},
    {"null", "", "|0|0|0:|0:|"},
    {"true", "json: cannot unmarshal bool into Go value of type quorvane.PokemonDetails", "|0|0|0:|0:|"},
    {"{\"Name\":\"a\",\"NAME\":\"b\"}", "", "b|0|0|0:|0:|"},
    {"{\"NAME\":\"b\",\"name\":\"a\"}", "", "a|0|0|0:|0:|"},
    {"{\"name\":\"a\",\"NAME\":\"b\"}", "", "b|0|0|0:|0:|"},
    {"{\"name\":\"a\",\"name\":\"b\"}", "", "b|0|0|0:|0:|"},
    {"{\"WEIGHT\":3,\"Height\":4}", "", "|3|4|0:|0:|"},
    {"{\"zz\":{\"a\":[1,2,{\"name\":\"q\"}]},\"name\":\"ok\",\"sprites\":{\"x\":1,\"other\":{\"y\":[],\"official-artwork\":{\"z\":null,\"front_default\":\"u\"}}}}", "", "ok|0|0|0:|0:|u"},
    {"{\"name\":null,\"weight\":null,\"moves\":null,\"sprites\":null}", "", "|0|0|0:|0:|"},
    {"{\"moves\":[{\"move\":{\"name\":\"a\"}},{\"move\":{\"name\":\"b\"}}],\"moves\":[{\"move\":{}}]}", "", "|0|0|1:a|0:|"},
    {"{\"moves\":[{\"move\":{\"name\":\"a\"}}],\"moves\":null}", "", "|0|0|0:|0:|"},
    {"{\"weight\":9223372036854775807,\"height\":-9223372036854775808}", "", "|9223372036854775807|-9223372036854775808|0:|0:|"},
    {"{\"weight\":9223372036854775808}", "json: cannot unmarshal number 9223372036854775808 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":-9223372036854775809}", "json: cannot unmarshal number -9223372036854775809 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":99999999999999999999999}", "json: cannot unmarshal number 99999999999999999999999 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":-0}", "", "|0|0|0:|0:|"},
    {"{\"weight\":1E2}", "json: cannot unmarshal number 1E2 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":0.0}", "json: cannot unmarshal number 0.0 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":1e400}", "json: cannot unmarshal number 1e400 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"weight\":12345678901234567890123,\"name\":\"a\"}", "json: cannot unmarshal number 12345678901234567890123 into Go struct field PokemonDetails.weight of type int64", "a|0|0|0:|0:|"},
    {"{\"name\":\"\\u00e9\\ud83d\\ude00\\n\\t\\\"\\\\\\/\"}", "", "\303\251\360\237\230\200\\n\011\"\\/|0|0|0:|0:|"},
    {"{\"name\":\"\\ud800\"}", "", "\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"\\udc00\"}", "", "\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"\\ud800\\u0041\"}", "", "\357\277\275A|0|0|0:|0:|"},
    {"{\"name\":\"\\ud800\\ud800\"}", "", "\357\277\275\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"a\\ud83dx\"}", "", "a\357\277\275x|0|0|0:|0:|"},
    {"{\"name\":\"a\377b\"}", "", "a\357\277\275b|0|0|0:|0:|"},
    {"{\"name\":\"\342\202\"}", "", "\357\277\275\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"\355\240\200\"}", "", "\357\277\275\357\277\275\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"\300\200\"}", "", "\357\277\275\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"\364\220\200\200\"}", "", "\357\277\275\357\277\275\357\277\275\357\277\275|0|0|0:|0:|"},
    {"{\"name\":\"ok\303\251\"}", "", "ok\303\251|0|0|0:|0:|"},
    {"{\"name\":\"a\001\"}", "invalid character '\\x01' in string literal", "|0|0|0:|0:|"},
    {"{\"name\":\"\\x\"}", "invalid character 'x' in string escape code", "|0|0|0:|0:|"},
    {"{\"name\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape", "|0|0|0:|0:|"},
    {"{\"name\" \"a\"}", "invalid character '\"' after object key", "|0|0|0:|0:|"},
    {"{\"name\":\"a\" \"b\"}", "invalid character '\"' after object key:value pair", "|0|0|0:|0:|"},
    {"{\"name\":\"a\",}", "invalid character '}' looking for beginning of object key string", "|0|0|0:|0:|"},
    {"[1,]", "invalid character ']' looking for beginning of value", "|0|0|0:|0:|"},
    {"[1 2]", "invalid character '2' after array element", "|0|0|0:|0:|"},
    {"{1}", "invalid character '1' looking for beginning of object key string", "|0|0|0:|0:|"},
    {"tru", "invalid character ' ' in literal true (expecting 'e')", "|0|0|0:|0:|"},
    {"trux", "invalid character 'x' in literal true (expecting 'e')", "|0|0|0:|0:|"},
    {"nul", "invalid character ' ' in literal null (expecting 'l')", "|0|0|0:|0:|"},
    {"-", "invalid character ' ' in numeric literal", "|0|0|0:|0:|"},
    {"-a", "invalid character 'a' in numeric literal", "|0|0|0:|0:|"},
    {"01", "invalid character '1' after top-level value", "|0|0|0:|0:|"},
    {"1.", "invalid character ' ' after decimal point in numeric literal", "|0|0|0:|0:|"},
    {"1.a", "invalid character 'a' after decimal point in numeric literal", "|0|0|0:|0:|"},
    {"1e", "invalid character ' ' in exponent of numeric literal", "|0|0|0:|0:|"},
    {"1ea", "invalid character 'a' in exponent of numeric literal", "|0|0|0:|0:|"},
    {"{\"weight\":01}", "invalid character '1' after object key:value pair", "|0|0|0:|0:|"},
    {"\011{\"name\":\"a\"}\012", "", "a|0|0|0:|0:|"},
    {"{\"name\":\"a\"}}", "invalid character '}' after top-level value", "|0|0|0:|0:|"},
    {"\357\273\277{}", "invalid character '\303\257' looking for beginning of value", "|0|0|0:|0:|"},
    {"{\"name\":\"x\",\"weight\":5,\"weight\":\"s\"}", "json: cannot unmarshal string into Go struct field PokemonDetails.weight of type int64", "x|5|0|0:|0:|"},
    {"{\"weight\":\"s\",\"weight\":5}", "json: cannot unmarshal string into Go struct field PokemonDetails.weight of type int64", "|5|0|0:|0:|"},
    {"{\"name\":\"a\",\"weight\":6.5,\"height\":\"x\"}", "json: cannot unmarshal number 6.5 into Go struct field PokemonDetails.weight of type int64", "a|0|0|0:|0:|"},
    {"{\"weight\":[1,2],\"name\":\"z\"}", "json: cannot unmarshal array into Go struct field PokemonDetails.weight of type int64", "z|0|0|0:|0:|"},
    {"{\"sprites\":{\"other\":5}}", "json: cannot unmarshal number into Go struct field PokemonSprites.sprites.other of type quorvane.PokemonArtwork", "|0|0|0:|0:|"},
    {"{\"types\":[null,{\"type\":{\"name\":\"t\"}}]}", "", "|0|0|0:|2:,t|"},
    {"{\"types\":[1,{\"type\":{\"name\":\"t\"}}]}", "json: cannot unmarshal number into Go struct field PokemonDetails.types of type quorvane.PokemonTypes", "|0|0|0:|2:,t|"},
    {"{\"k\\u0061\":1,\"n\\u0061me\":\"esc\"}", "", "esc|0|0|0:|0:|"},
    {"{\"name\377\":\"q\"}", "", "|0|0|0:|0:|"},
    {"{\"\342\204\252ey\":1}", "", "|0|0|0:|0:|"},
    {"{\"weight\":1.5e300}", "json: cannot unmarshal number 1.5e300 into Go struct field PokemonDetails.weight of type int64", "|0|0|0:|0:|"},
    {"{\"\305\277prites\":{\"other\":{\"official-artwork\":{\"front_default\":\"L\"}}},\"moveS\":[{\"Move\":{}}]}", "", "|0|0|1:|0:|L"},
    {"{\"name\305\277\":\"x\",\"na\342\204\252me\":\"y\",\"n@me\":\"z\",\"Na\":\"w\"}", "", "|0|0|0:|0:|"},
    {"[tru", "invalid character ' ' in literal true (expecting 'e')", "|0|0|0:|0:|"},
    {"[-", "invalid character ' ' in numeric literal", "|0|0|0:|0:|"},
    {"{\"a\":1.", "invalid character ' ' after decimal point in numeric literal", "|0|0|0:|0:|"},
    {"{\"a\":1e+", "invalid character ' ' in exponent of numeric literal", "|0|0|0:|0:|"},
    {"\"abc", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{\"a\":[1,{\"b\":tr", "invalid character ' ' in literal true (expecting 'u')", "|0|0|0:|0:|"},
    {"[\"\\u12", "invalid character ' ' in \\u hexadecimal character escape", "|0|0|0:|0:|"},
    {"{\"a\"", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{\"a\":", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"{\"a\":1,", "unexpected end of JSON input", "|0|0|0:|0:|"},
    {"\"\\", "invalid character ' ' in string escape code", "|0|0|0:|0:|"},
    {"{\"weight\":123456789012345678}", "", "|123456789012345678|0|0:|0:|"},
    {"{\"weight\":1234567890123456789}", "", "|1234567890123456789|0|0:|0:|"},
};
// In the second case both fields are of the wrong kind and only count, which comes first, is
// reported. In the third, the 5 cannot fill a result but still takes up a place in the list, hence
// the lone "=".
const Case kList[] = {
    {"{\"count\":3,\"next\":null,\"previous\":\"p\",\"results\":[{\"name\":\"a\",\"url\":\"u\"},{\"Name\":\"b\",\"URL\":\"v\"}]}", "", "3||p|a=u,b=v"},
    {"{\"count\":\"3\",\"results\":{}}", "json: cannot unmarshal string into Go struct field PokemonsAPIResponse.count of type int64", "0|||"},
    {"{\"count\":1.0,\"results\":[5]}", "json: cannot unmarshal number 1.0 into Go struct field PokemonsAPIResponse.count of type int64", "0|||="},
};
// Elements that are null or of the wrong kind keep their place with a zero value: [1.5,2] gives [0
// 2], and "a", null, "b" gives three tags. A double too large for its type is an error, while
// 1e-400 quietly becomes 0.
const Case kMisc[] = {
    // A lone surrogate makes simdjson refuse the text; numbers must still come out as Go's.
    {"{\"tags\":[\"\\udc00\"],\"ratio\":123456789012345678901234567890,\"nums\":[5]}", "", "false|1.2345678901234568e+29|1:\357\277\275|[5]|0:"},
    {"{\"tags\":[\"\\udc00\"],\"ratio\":1e400,\"flag\":true}", "json: cannot unmarshal number 1e400 into Go struct field Misc.ratio of type float64", "true|0|1:\357\277\275|[]|0:"},
    {"{\"tags\":[\"\\udc00\"],\"ratio\":1e-400,\"nums\":[1e2]}", "json: cannot unmarshal number 1e2 into Go struct field Misc.nums of type int64", "false|0|1:\357\277\275|[0]|0:"},
    {"{\"flag\":true,\"ratio\":2.5e-3,\"tags\":[\"a\",null,\"b\"],\"nums\":[1,-2],\"items\":[{\"tag\":\"x\"}]}", "", "true|0.0025|3:a,,b|[1 -2]|1:x"},
    {"{\"flag\":1}", "json: cannot unmarshal number into Go struct field Misc.flag of type bool", "false|0|0:|[]|0:"},
    {"{\"ratio\":\"x\"}", "json: cannot unmarshal string into Go struct field Misc.ratio of type float64", "false|0|0:|[]|0:"},
    {"{\"ratio\":1e400}", "json: cannot unmarshal number 1e400 into Go struct field Misc.ratio of type float64", "false|0|0:|[]|0:"},
    {"{\"tags\":[1,\"b\"]}", "json: cannot unmarshal number into Go struct field Misc.tags of type string", "false|0|2:,b|[]|0:"},
    {"{\"nums\":[1.5,2]}", "json: cannot unmarshal number 1.5 into Go struct field Misc.nums of type int64", "false|0|0:|[0 2]|0:"},
    {"{\"flag\":null,\"ratio\":null}", "", "false|0|0:|[]|0:"},
    {"{\"ratio\":1e-400}", "", "false|0|0:|[]|0:"},
    {"{\"ratio\":-0.0}", "", "false|-0|0:|[]|0:"},
    {"{\"ratio\":123456789012345678901234567890}", "", "false|1.2345678901234568e+29|0:|[]|0:"},
};

// Decodes each case into a new T and compares both the error and the record. T cannot be deduced
// from the arguments, so callers name it; N comes from the table. T needs a qjson::Record
// specialisation and a Summary overload.
template <class T, std::size_t N>
void Check(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        // Names the input in any failure of this round. substr stops at the end of a shorter text,
        // so 120 is just an upper bound.
        SCOPED_TRACE(std::string(c.in.substr(0, 120)));
        // Declared inside the loop so that no value of one case is left over for the next, where
        // it would look like a decoded field.
        T out;
        std::string err = qjson::Decode(c.in, out);
        EXPECT_EQ(err, c.err);
        // Compared after an error as well, because a wrong kind must not keep the other fields
        // from being filled.
        EXPECT_EQ(Summary(out), c.fields);
    }
}

// A message for a nested field names the innermost record and then the whole path of keys, as in
// "PokemonMove.moves.move.name". The literal of a number is quoted only when the target is itself
// a number: 6.5 appears for weight, but 5 does not for name. An integer field takes no fraction or
// exponent, so even 1e3 and 0.0 are refused. Input that ends inside a literal, number or escape
// reports the character ' ', and input that ends elsewhere reports an unexpected end.
TEST(Decode, DetailsAsGo) { Check<PokemonDetails>(kDetails); }
TEST(Decode, ListPageAsGo) { Check<PokemonsAPIResponse>(kList); }
TEST(Decode, ScalarsAndListsAsGo) { Check<Misc>(kMisc); }

// Ill-formed input fills nothing: even a record that already holds values
// keeps them all.
TEST(Decode, IllFormedInputTouchesNothing) {
    // Four of these hold a complete "name":"b" before the fault. A decoder that filled the record
    // while still checking the text would have overwritten "a" by then, so the whole text has to
    // be checked first.
    for (std::string_view in :
         {"", "{\"name\":\"b\",\"weight\":2", "{\"name\":\"b\"} x", "<!DOCTYPE html><h1>404</h1>",
          "{\"name\":\"b\",\"moves\":[1,]}", "{\"name\":\"b\"}\xff"}) {
        SCOPED_TRACE(std::string(in));
        PokemonDetails d;
        d.Name = "a";
        d.Weight = 1;
        // Two blank moves, so that a list cleared or resized before the fault is found shows up in
        // the size.
        d.Moves.resize(2);
        EXPECT_NE(qjson::Decode(in, d), "");
        EXPECT_EQ(d.Name, "a");
        EXPECT_EQ(d.Weight, 1);
        EXPECT_EQ(d.Moves.size(), 2u);
    }
}

// Go nests up to 10000 levels, beyond simdjson's default.
TEST(Decode, NestingLimit) {
    // n arrays, one inside the other, with nothing in the innermost: nest(2) is "[[]]".
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    PokemonDetails d;
    // The object around them is a level too, so 9999 arrays reach exactly 10000.
    EXPECT_EQ(qjson::Decode("{\"x\":" + nest(9999) + ",\"name\":\"deep\"}", d), "");
    EXPECT_EQ(d.Name, "deep");
    EXPECT_EQ(qjson::Decode("{\"x\":" + nest(9998) + ",\"name\":\"deep2\"}", d), "");
    EXPECT_EQ(d.Name, "deep2");
    // Exactly at the limit the text is well formed, so the complaint is about the kind of value.
    EXPECT_EQ(qjson::Decode(nest(10000), d), "json: cannot unmarshal array into Go value of type quorvane.PokemonDetails");
    // One level more is a syntax error, which is found before the kind of the value matters. The
    // message names the bracket that went too far.
    EXPECT_EQ(qjson::Decode(nest(10001), d), "invalid character '[' exceeded max depth");
    // The same 10000 arrays that were accepted alone are one level too many inside an object.
    EXPECT_EQ(qjson::Decode("{\"x\":" + nest(10000) + "}", d), "invalid character '[' exceeded max depth");
    // A value at the innermost level, and objects instead of arrays.
    auto objects = [](int n) {
        // Builds n objects around a single number: objects(2) is {"a":{"a":1}}.
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(n, '}');
    };
    EXPECT_EQ(qjson::Decode("{\"x\":" + objects(9999) + ",\"name\":\"objects\"}", d), "");
    EXPECT_EQ(d.Name, "objects");
    // The object, the array after "x" and 9998 more arrays make 10000 levels. The 1 inside them
    // adds none.
    EXPECT_EQ(qjson::Decode("{\"x\":[" + std::string(9998, '[') + "1" + std::string(9998, ']') + "]}", d), "");
    EXPECT_EQ(qjson::Decode("{\"x\":" + objects(10000) + "}", d), "invalid character '{' exceeded max depth");
}

// A number simdjson refuses (beyond 64 bits) is still a wrong kind only:
// the rest of the object is filled, and literals are found for the message.
TEST(Decode, HugeNumberAmongOthers) {
    PokemonDetails d;
    std::string in = R"({"moves":[{"move":{"name":"a","pp":1e999}},{"move":{"name":"b"}}],)"
                     R"("types":[{"slot":1,"type":{"name":"t"}}],)"
                     R"("height":123456789012345678901234567890,"weight":7,"name":"n\ud800"})";
    EXPECT_EQ(qjson::Decode(in, d),
              "json: cannot unmarshal number 123456789012345678901234567890 into Go struct "
              "field PokemonDetails.height of type int64");
    // Weight and name come after the refused number and are still filled, while height stays 0.
    EXPECT_EQ(Summary(d), "n\xEF\xBF\xBD|7|0|2:a,b|1:t|");
}

// Each thread reuses its own parser; decodes of different sizes on several
// threads at once do not disturb one another.
TEST(Decode, ConcurrentDecodes) {
    // A text with 2000 moves, much longer than the others used below, so that a thread's parser
    // goes from a large input to small ones and back.
    std::string big = "{\"name\":\"big\",\"moves\":[";
    for (int i = 0; i < 2000; ++i)
        big += std::string(i ? "," : "") + "{\"move\":{\"name\":\"m" + std::to_string(i) + "\"}}";
    big += "],\"weight\":5}";
    std::vector<std::thread> threads;
    // One counter per thread. Separate ints may be written at the same time without a lock, which
    // the packed bits of a std::vector<bool> would not allow.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs. big and ok are
        // captured by reference and outlive the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                PokemonDetails a, b;
                // Checking the last move and the weight after it shows that the large text was
                // decoded to its end.
                bool good = qjson::Decode(big, a).empty() && a.Moves.size() == 2000 &&
                            a.Moves[1999].Move.Name == "m1999" && a.Weight == 5;
                // The text breaks off after 6.5, which is also the wrong kind for weight. The
                // syntax error is the one reported and b stays blank, so b can be used again for
                // the next decode.
                good = good && qjson::Decode("{\"name\":\"s\",\"weight\":6.5", b) ==
                                   "unexpected end of JSON input" && b.Name.empty();
                // A good decode straight after a failed one, to show that the failure leaves
                // nothing behind in the thread's parser.
                good = good && qjson::Decode("{\"name\":\"s\"}", b).empty() && b.Name == "s";
                // Adds 1 for a round in which every check held, so a thread without failures ends
                // at 50.
                ok[t] += good;
            }
        });
    }
    // The counters may be read only after the joins, when no thread can still be writing to them.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 50);
}

}  // namespace


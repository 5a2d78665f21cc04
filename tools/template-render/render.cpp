// template-render: flags, data conversion (generic JSON or the page record),
// parsing, execution and the reference tool's outputs.
#include "render.hpp"

#include <simdjson.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "tmpl/value.hpp"
#include "internal/domain/quorvane/RecordsView.hpp"
#include "json/json.hpp"
#include "tmpl/html/set.hpp"
#include "tmpl/load.hpp"
#include "unicase/case.hpp"

namespace template_render {

namespace {

using tmpl::Json;
using simdjson::dom::element;
using simdjson::dom::element_type;

const char* kUsage = "usage: gotemplate-oracle [--data F] [--as generic|pagedata] [--exec NAME] FILE...\n";

// ---- generic JSON (Go: UseNumber, then int64 where it fits, else float64) ----

void to_json(element e, Json& j) {
    // Expects a fresh j: only the tag and the member for e's kind are set, and array elements are
    // appended to whatever is there. LoadGenericData resets its output for this reason.
    switch (e.type()) {
        case element_type::ARRAY:
            j.t = Json::T::Array;
            for (element c : e.get_array()) {
                // The slot is appended first and filled in place. The recursion grows only the
                // child's own containers, so the reference stays valid while it runs.
                j.a.emplace_back();
                to_json(c, j.a.back());
            }
            return;
        case element_type::OBJECT:
            j.t = Json::T::Object;
            for (auto field : e.get_object()) {
                Json v;
                to_json(field.value, v);
                j.o[std::string(field.key)] = std::move(v);  // a later duplicate wins
            }
            return;
        case element_type::INT64: j.t = Json::T::Int; j.i = e.get_int64().value(); return;
        // simdjson reports UINT64 only for integers above the int64 range, so 9223372036854775808
        // becomes a double here while 9223372036854775807 stays an Int.
        case element_type::UINT64: j.t = Json::T::Float; j.d = double(e.get_uint64().value()); return;
        case element_type::DOUBLE: j.t = Json::T::Float; j.d = e.get_double().value(); return;
        case element_type::STRING: j.t = Json::T::String; j.s = std::string(e.get_string().value()); return;
        case element_type::BOOL: j.t = Json::T::Bool; j.b = e.get_bool().value(); return;
        case element_type::NULL_VALUE: j.t = Json::T::Null; return;
    }
}

// ---- JSON that Go accepts and simdjson does not -------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (pointing at the backslash),
// or -1.
long unit_at(const std::string& s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int h = hex_digit(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Rewrites what Go's decoder takes and simdjson refuses, so both read the
// same data: inside strings, each byte of invalid UTF-8 and each lone
// surrogate escape becomes U+FFFD; an integer outside the 64-bit range
// becomes a float (Go reads it as float64). With mark_floats, every number
// that is not an integer of 64 bits becomes a string holding kFloatMark and
// the number as written, so that type errors can quote it as Go does.
constexpr std::string_view kFloatMark = "\x01\x02number:";

// Makes one pass with three cases: strings, numbers, and everything else, which is copied byte by
// byte. It does not validate: malformed JSON goes through for the parser to refuse, so each branch
// has to cope with input that ends early.
std::string go_compatible_json(const std::string& in, bool mark_floats = false) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0, n = in.size();
    while (i < n) {
        char c = in[i];
        if (c == '"') {
            out += c;
            ++i;
            while (i < n && in[i] != '"') {
                auto b = static_cast<unsigned char>(in[i]);
                if (b == '\\') {
                    long u = unit_at(in, i);
                    // A high surrogate is kept only when a low one follows directly, and then all
                    // 12 characters are copied at once.
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        long lo = unit_at(in, i + 6);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            out.append(in, i, 12);
                            i += 12;
                        } else {
                            out += "\\uFFFD";
                            i += 6;
                        }
                        continue;
                    }
                    // Low halves of valid pairs were consumed above, so one that arrives here
                    // stands alone.
                    if (u >= 0xDC00 && u <= 0xDFFF) {
                        out += "\\uFFFD";
                        i += 6;
                        continue;
                    }
                    // The backslash and the character after it are copied together. Otherwise an
                    // escaped quote would end the string early, and the second backslash of an
                    // escaped backslash would be taken for the start of a new escape.
                    out += in[i++];
                    if (i < n) out += in[i++];
                    continue;
                }
                if (b < 0x80) {
                    out += in[i++];
                    continue;
                }
                // The sequence length follows from the lead byte; stray continuation bytes and
                // 0xC0 and 0xC1 get 0, which marks them invalid.
                int len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
                // Bytes from 0xF5 up pass the >= 0xE0 test above and would count as three-byte
                // leads without this line.
                if (b >= 0xF5) len = 0;
                bool ok = len > 0 && i + len <= n;
                for (int k = 1; ok && k < len; ++k)
                    if ((static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) ok = false;
                if (ok && len == 3) {
                    auto b1 = static_cast<unsigned char>(in[i + 1]);
                    // 0xE0 with a low second byte is an overlong form, and 0xED with a high one
                    // encodes a surrogate. ED A0 80 therefore fails here, and as each of its bytes
                    // is invalid alone too, it yields three U+FFFD.
                    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) ok = false;
                }
                if (ok && len == 4) {
                    auto b1 = static_cast<unsigned char>(in[i + 1]);
                    // The same check for four bytes: 0xF0 below 0x90 is overlong, and 0xF4 from
                    // 0x90 on lies beyond U+10FFFF.
                    if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) ok = false;
                }
                if (ok) {
                    out.append(in, i, static_cast<std::size_t>(len));
                    i += static_cast<std::size_t>(len);
                } else {
                    out += "\xEF\xBF\xBD";
                    // Only the bad lead byte is skipped, so a valid character right after it is
                    // still read as such.
                    ++i;
                }
            }
            if (i < n) out += in[i++];
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // j moves to the end of the number while i stays at its start, so the text can be
            // copied as written; d0 is the first digit after any sign.
            std::size_t j = i + (c == '-' ? 1 : 0);
            std::size_t d0 = j;
            while (j < n && in[j] >= '0' && in[j] <= '9') ++j;
            bool integer = j == n || (in[j] != '.' && in[j] != 'e' && in[j] != 'E');
            if (!integer) {
                // the rest of the number: fraction and exponent
                while (j < n && ((in[j] >= '0' && in[j] <= '9') || in[j] == '.' || in[j] == 'e' || in[j] == 'E' ||
                                 in[j] == '+' || in[j] == '-'))
                    ++j;
            }
            bool too_big = false;
            // A lone minus has no digits and skips the range check; it is copied unchanged.
            if (integer && j > d0) {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(in.data() + d0, in.data() + j, v);
                (void)p;
                // The magnitude is parsed without its sign, hence two limits: 18446744073709551615
                // and -9223372036854775808 still fit, while one step further out in either
                // direction is too big.
                too_big = ec == std::errc::result_out_of_range || (c == '-' && v > std::uint64_t(1) << 63);
            }
            if (mark_floats && (!integer || too_big)) {
                out += "\"\\u0001\\u0002number:";
                out.append(in, i, j - i);
                out += '"';
            } else {
                out.append(in, i, j - i);
                // The added fraction turns the integer into a float literal, which the parser
                // reads as a double.
                if (too_big) out += ".0";
            }
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// ---- the page record, as Go's json.Unmarshal fills it ------------------------

// Go's decoder leaves an absent or null list or map nil, and a null entry of
// PokemonMap a nil *Pokemon; templates can tell those from empty ones (JSON
// null in a script, %#v, the nil pointer error of a field), so the decoded
// record keeps them apart (std::nullopt) where the site's page record has
// no nil.
struct DecodedPokemons {
    std::int64_t Count = 0;
    std::string Next;
    std::string Previous;
    std::optional<std::map<std::string, std::optional<quorvane::Pokemon>>> PokemonMap;
};

// Data is held by value, so an absent or null "Data" leaves its counts, strings and map as they
// were.
struct DecodedPage {
    std::optional<std::vector<quorvane::SiteLink>> NavigationLinks;
    DecodedPokemons Data;
};

// A list or map that may be nil, as the value of a field.
template <class T>
tmpl::Value maybe_nil(const tmpl::TypeDesc* type, const std::optional<T>& x) {
    // Passes the address of the content of x, or a null pointer when x is empty; this is how a nil
    // list stays apart from an empty one. x must therefore outlive the value.
    return tmpl::make_ref(type, x ? &*x : nullptr);
}

// The argument serves only to pick the overload by record type and is never read. The descriptors
// are static, so the returned pointer stays valid for the whole run.
const tmpl::TypeDesc* template_type(const DecodedPokemons*) {
    static const tmpl::FieldDesc f[] = {
        tmpl::field<&DecodedPokemons::Count>("Count"),
        tmpl::field<&DecodedPokemons::Next>("Next"),
        tmpl::field<&DecodedPokemons::Previous>("Previous"),
        tmpl::FieldDesc{"PokemonMap", [](const void* r) {
            static const tmpl::TypeDesc* map = tmpl::map_of_pointers_type<std::optional<quorvane::Pokemon>>(
                "map[string]*main.Pokemon", quorvane::PokemonPtrType());
            return maybe_nil(map, static_cast<const DecodedPokemons*>(r)->PokemonMap);
        }},
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Pokemons", f};
    return &t;
}

const tmpl::TypeDesc* template_type(const DecodedPage*) {
    static const tmpl::FieldDesc f[] = {
        tmpl::FieldDesc{"NavigationLinks", [](const void* r) {
            return maybe_nil(quorvane::SiteLinksType(), static_cast<const DecodedPage*>(r)->NavigationLinks);
        }},
        tmpl::field<&DecodedPage::Data>("Data"),
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.PageData", f};
    return &t;
}

// Fills a DecodedPage from parsed JSON. A value of the wrong kind is noted in err and the walk
// goes on, so callers must test err once page returns and not use the record if it is set. The
// JSON must have gone through go_compatible_json with mark_floats, or numbers that are no 64-bit
// integers will not be recognized as marked.
struct Decoder {
    std::string err;  // the first type error
    // The names of the fields from the root down to the value being read; object pushes and pops
    // them, and type_error joins them with dots.
    std::vector<std::string> path;

    // A number that go_compatible_json marked: its text as written.
    static bool marked_number(element e, std::string_view* written) {
        // To the parser a marked number is an ordinary string, so this has to be asked before any
        // string is taken as text. The view in written points into the parser's document.
        if (e.type() != element_type::STRING) return false;
        std::string_view s = e.get_string().value();
        if (s.substr(0, kFloatMark.size()) != kFloatMark) return false;
        *written = s.substr(kFloatMark.size());
        return true;
    }
    static std::string kind_name(element e) {
        std::string_view w;
        if (marked_number(e, &w)) return "number";
        return std::string(qjson::detail::KindName(e.type()));
    }
    void type_error(const std::string& value, const std::string& strct, const std::string& type) {
        // Later errors are dropped. A Weight of 1.5 gives "json: cannot unmarshal number 1.5 into
        // Go struct field Pokemon.Data.PokemonMap.Weight of type int64"; the entry's own key is
        // not part of the path.
        if (!err.empty()) return;
        std::string field;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i) field += '.';
            field += path[i];
        }
        if (strct.empty()) err = "json: cannot unmarshal " + value + " into Go value of type " + type;
        else err = "json: cannot unmarshal " + value + " into Go struct field " + strct + "." + field + " of type " + type;
    }

    void str(element e, std::string& out, const std::string& strct) {
        // Null is no error and leaves out unchanged, so after a repeated key the earlier value
        // stays.
        if (e.is_null()) return;
        std::string_view w;
        if (e.type() == element_type::STRING && !marked_number(e, &w)) {
            out = std::string(e.get_string().value());
            return;
        }
        type_error(kind_name(e), strct, "string");
    }
    void i64(element e, std::int64_t& out, const std::string& strct) {
        if (e.is_null()) return;
        if (e.type() == element_type::INT64) { out = e.get_int64().value(); return; }
        if (std::string_view w; marked_number(e, &w)) {
            type_error("number " + std::string(w), strct, "int64");
            return;
        }
        // Integers from 2^63 to 2^64 - 1 are not marked, since they fit 64 bits unsigned. They
        // arrive as UINT64, and their text is recovered from the element for the message.
        if (e.type() == element_type::UINT64 || e.type() == element_type::DOUBLE) {
            std::string lit = simdjson::minify(e);
            type_error("number " + lit, strct, "int64");
            return;
        }
        type_error(kind_name(e), strct, "int64");
    }


    // Calls f(field index, value) for each key that names one of the fields.
    template <class F>
    bool object(element e, const std::string& type_name, std::initializer_list<std::string_view> names, F f,
                const std::string& strct) {
        // Null counts as no fields at all: nothing is called and no error is noted.
        if (e.is_null()) return false;
        if (e.type() != element_type::OBJECT) {
            type_error(kind_name(e), strct, type_name);
            return false;
        }
        for (auto field : e.get_object()) {
            // An exact match anywhere in the list is preferred; only without one does the second
            // loop ignore ASCII case, so "count" still reaches Count. idx is the position in
            // names, and the switches of the callers rely on that order.
            int idx = -1, k = 0;
            for (auto n : names) {
                if (field.key == n) { idx = k; break; }
                ++k;
            }
            if (idx < 0) {
                k = 0;
                for (auto n : names) {
                    if (unicase::EqualFoldASCII(field.key, n)) { idx = k; break; }
                    ++k;
                }
            }
            if (idx < 0) continue;
            // The name stays on the path just while f runs, so errors found deeper down carry it.
            // A key that occurs twice calls f twice, in document order.
            path.emplace_back(*(names.begin() + idx));
            f(idx, field.value);
            path.pop_back();
        }
        return true;
    }

    // One value of PokemonMap other than null: a record, or a wrong kind
    // reported in the map's field of Pokemons.
    void pokemon(element e, quorvane::Pokemon& p) {
        // "Pokemons" is the struct named when the entry itself has the wrong kind; errors in its
        // fields name "Pokemon". The case numbers follow the order of this list.
        object(e, "main.Pokemon", {"Name", "Weight", "Height", "Moves", "Types", "Image"},
               [&](int i, element v) {
                   switch (i) {
                       case 0: str(v, p.Name, "Pokemon"); break;
                       case 1: i64(v, p.Weight, "Pokemon"); break;
                       case 2: i64(v, p.Height, "Pokemon"); break;
                       case 3: str(v, p.Moves, "Pokemon"); break;
                       case 4: str(v, p.Types, "Pokemon"); break;
                       case 5: str(v, p.Image, "Pokemon"); break;
                   }
               }, "Pokemons");
    }

    void pokemons(element e, DecodedPokemons& p) {
        object(e, "main.Pokemons", {"Count", "Next", "Previous", "PokemonMap"},
               [&](int i, element v) {
                   switch (i) {
                       case 0: i64(v, p.Count, "Pokemons"); break;
                       case 1: str(v, p.Next, "Pokemons"); break;
                       case 2: str(v, p.Previous, "Pokemons"); break;
                       case 3:
                           // Null drops the whole map, including entries that an earlier
                           // "PokemonMap" key put there.
                           if (v.is_null()) { p.PokemonMap.reset(); break; }
                           if (v.type() != element_type::OBJECT) {
                               type_error(kind_name(v), "Pokemons", "map[string]*main.Pokemon");
                               break;
                           }
                           // Entries go into the map there is (a repeated
                           // key adds to it); null is a nil entry.
                           if (!p.PokemonMap) p.PokemonMap.emplace();
                           for (auto kv : v.get_object()) {
                               // Each entry starts from a fresh record, so a repeated name
                               // replaces the earlier entry and does not merge with it.
                               std::optional<quorvane::Pokemon> x;
                               if (!kv.value.is_null()) pokemon(kv.value, x.emplace());
                               (*p.PokemonMap)[std::string(kv.key)] = std::move(x);
                           }
                           break;
                   }
               }, "PageData");
    }

    void page(element e, DecodedPage& d) {
        // A null document is accepted and leaves the record at its defaults.
        if (e.is_null()) return;
        if (e.type() != element_type::OBJECT) {
            // With an empty struct name the message takes the "into Go value of type" form, as
            // there is no field to name at the root.
            type_error(kind_name(e), "", "main.PageData");
            return;
        }
        object(e, "main.PageData", {"NavigationLinks", "Data"}, [&](int i, element v) {
            if (i == 0) {
                if (v.is_null()) { d.NavigationLinks.reset(); return; }
                if (v.type() != element_type::ARRAY) {
                    type_error(kind_name(v), "PageData", "[]main.SiteLink");
                    return;
                }
                // This also discards a list read earlier, so a repeated key replaces the links,
                // whereas a repeated PokemonMap adds to its map.
                d.NavigationLinks.emplace();  // [] is an empty list, not nil
                for (element x : v.get_array()) {
                    quorvane::SiteLink l;
                    // A null element fills nothing and still adds an empty link below.
                    object(x, "main.SiteLink", {"Title", "Link"}, [&](int j, element w) {
                        str(w, j == 0 ? l.Title : l.Link, "SiteLink");
                    }, "PageData");
                    d.NavigationLinks->push_back(std::move(l));
                }
            } else {
                pokemons(v, d.Data);
            }
        }, "");
    }
};

// Keeps the decoded input beside the value made from it, so that both live until rendering ends.
// Depending on --as, json or page is filled; with no data file, value stays as constructed.
struct Data {
    Json json;
    DecodedPage page;
    tmpl::Value value;
};

}  // namespace

FuncMap PageFunctions() {
    FuncMap m;
    tmpl::Function year;
    year.call = [](const tmpl::Function&, std::span<const tmpl::Value>,
                   tmpl::CallContext& cx) -> tmpl::Value {
        // The year comes from local time and is returned as text. tm_year counts from 1900, so 126
        // gives "2026". The string is a temporary and goes through cx.keep before make_string
        // takes it.
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tmpl::make_string(cx.keep(std::to_string(tm.tm_year + 1900)));
    };
    m["GetCurrentYear"] = year;
    tmpl::Function prev;
    prev.params = {tmpl::int64_type()};
    prev.call = [](const tmpl::Function&, std::span<const tmpl::Value> a,
                   tmpl::CallContext&) -> tmpl::Value {
        std::int64_t n = a[0].i;
        // Values below 10 come back unchanged, so the result never drops below zero for a
        // non-negative n: 25 gives 15, 10 gives 0, and 9 stays 9.
        return tmpl::make_int64(n < 10 ? n : n - 10);
    };
    m["GetPrevPagePokemons"] = prev;
    tmpl::Function next;
    next.params = {tmpl::int64_type()};
    next.call = [](const tmpl::Function&, std::span<const tmpl::Value> a,
                   tmpl::CallContext&) -> tmpl::Value {
        // The sum is made unsigned because signed overflow is undefined; near the top of the range
        // it wraps to a negative number.
        return tmpl::make_int64(std::int64_t(std::uint64_t(a[0].i) + 10));
    };
    m["GetNextPagePokemons"] = next;
    return m;
}

// page is written only after parsing and decoding have both succeeded, so a failure leaves it as
// it was. err may be null when the caller does not want the message.
bool LoadPageData(const std::string& json, quorvane::PageData& page, std::string* err) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(go_compatible_json(json, true));
    auto res = parser.parse(padded);
    if (res.error()) {
        if (err) *err = simdjson::error_message(res.error());
        return false;
    }
    Decoder d;
    DecodedPage decoded;
    d.page(res.value(), decoded);
    if (!d.err.empty()) {
        if (err) *err = d.err;
        return false;
    }
    // The site's record has no nil: nil lists are empty, nil entries zero.
    page.NavigationLinks = decoded.NavigationLinks.value_or(std::vector<quorvane::SiteLink>{});
    // The entries go into a new object, so nothing from an earlier page.Data is carried over.
    auto pokemons = std::make_shared<quorvane::Pokemons>();
    pokemons->Count = decoded.Data.Count;
    pokemons->Next = std::move(decoded.Data.Next);
    pokemons->Previous = std::move(decoded.Data.Previous);
    if (decoded.Data.PokemonMap)
        for (auto& [name, p] : *decoded.Data.PokemonMap) pokemons->PokemonMap[name] = p.value_or(quorvane::Pokemon{});
    page.Data = pokemons;
    return true;
}

bool LoadGenericData(const std::string& json, Json& out, std::string* err) {
    simdjson::dom::parser parser;
    // Floats are left unmarked here: generic data has no typed fields to report against, and a
    // mark would turn them into strings.
    simdjson::padded_string padded(go_compatible_json(json));
    auto res = parser.parse(padded);
    if (res.error()) {
        if (err) *err = simdjson::error_message(res.error());
        return false;
    }
    out = Json{};
    to_json(res.value(), out);
    return true;
}

// Works in a fixed order: flags, file names, data, template set, execution. The first failure
// returns with its message and status. Nothing is printed here; the caller writes out and err.
Result Run(const std::vector<std::string>& args) {
    Result r;
    std::string data_file, as = "generic", exec;
    long long repeat = 0;
    std::vector<std::string> files;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first argument that is not a flag ends the flags, and a single "-" counts as a file
        // name. Flags after that point are taken as files too.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--" ) { ++i; break; }
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        std::string value;
        bool has_value = false;
        // Splits at the first "=", so --exec=a=b asks for the template "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name != "data" && name != "as" && name != "exec" && name != "repeat") {
            r.err = "flag provided but not defined: -" + name + "\n" + kUsage;
            r.status = 2;
            return r;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                r.err = "flag needs an argument: -" + name + "\n" + kUsage;
                r.status = 2;
                return r;
            }
            // The next argument is taken whatever it looks like, even if it starts with a dash.
            value = args[++i];
        }
        if (name == "data") data_file = value;
        else if (name == "as") as = value;
        else if (name == "exec") exec = value;
        else {
            char* end = nullptr;
            // Base 0 also accepts hexadecimal and octal, so 0x10 means 16 and 010 means 8. Text
            // left after the digits is an error.
            repeat = std::strtoll(value.c_str(), &end, 0);
            if (value.empty() || *end) {
                r.err = "invalid value \"" + value + "\" for flag -repeat: parse error\n" + kUsage;
                r.status = 2;
                return r;
            }
        }
    }
    for (; i < args.size(); ++i) files.push_back(args[i]);
    if (files.empty()) {
        r.err = kUsage;
        r.status = 3;
        return r;
    }

    auto data = std::make_unique<Data>();
    if (!data_file.empty()) {
        std::string raw;
        if (std::string err = tmpl::read_file(data_file, raw); !err.empty()) {
            r.err = "data: " + err + "\n";
            r.status = 3;
            return r;
        }
        // The parser ends with this block. That works because both decoders copy strings and
        // numbers into data and keep no elements.
        simdjson::dom::parser parser;
        simdjson::padded_string padded(go_compatible_json(raw, as == "pagedata"));
        // root stays unset for an unknown --as, which the last branch below reports without
        // reading it.
        element root;
        if (as == "pagedata" || as == "generic") {
            auto res = parser.parse(padded);
            if (res.error()) {
                r.err = std::string("data: ") + simdjson::error_message(res.error()) + "\n";
                r.status = 3;
                return r;
            }
            root = res.value();
        }
        if (as == "pagedata") {
            Decoder d;
            d.page(root, data->page);
            if (!d.err.empty()) {
                r.err = "data: " + d.err + "\n";
                r.status = 3;
                return r;
            }
            data->value = tmpl::make_value(data->page);
        } else if (as == "generic") {
            to_json(root, data->json);
            data->value = tmpl::make_json(data->json);
        } else {
            r.err = "--as takes generic or pagedata\n";
            r.status = 3;
            return r;
        }
    }

    std::string name = exec.empty() ? tmpl::base_name(files[0]) : exec;
    // The page functions are registered whichever --as is chosen, so templates that name them also
    // load with generic data.
    tmpl::html::Set set(PageFunctions());
    if (std::string err = set.load_files(files); !err.empty()) {
        r.err = "parse: " + err + "\n";
        r.status = 1;
        return r;
    }
    auto run = [&](std::string& out) { return set.render(name, data->value, out); };
    // r.out is kept on failure, so the bytes written before the error still reach the caller.
    if (std::string err = run(r.out); !err.empty()) {
        r.err = "exec: " + err + "\n";
        r.status = 2;
        return r;
    }
    if (repeat > 0) {
        auto start = std::chrono::steady_clock::now();
        // Each pass renders into a new buffer, reserved to the size of the first output so that
        // its growth adds little to the time. The first render is not part of the measurement.
        for (long long k = 0; k < repeat; ++k) {
            std::string b;
            b.reserve(r.out.size());
            (void)run(b);
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        // The division is whole: 2500 ns over 3 passes prints 833.
        r.err += "ns/op: " + std::to_string(ns / repeat) + "\n";
    }
    return r;
}

}  // namespace template_render

// qjson: decoding JSON text into C++ records by the rules of Go's
// encoding/json.Unmarshal into a struct.
//
// Describe a record once, next to it, with a field table:
//
//   template <> struct qjson::Record<Point> {
//       static constexpr std::string_view name = "Point";     // for errors
//       static constexpr std::string_view package = "geo";    // optional
//       static constexpr auto fields = std::make_tuple(
//           qjson::Field("x", &Point::X),
//           qjson::Field("label", &Point::Label));
//   };
//
// Members may be std::string, std::int64_t, bool, double, another record with
// a table, or a std::vector of any of these. Then
//
//   Point p;                                   // starts at its zero value
//   std::string err = qjson::Decode(body, p);  // "" on success
//
// Errors: Decode returns its error as text, "" on success, and throws none
// of its own.
//
// Rules (Go's):
//  - The whole input is validated first. Ill-formed input (empty, cut short,
//    trailing non-space characters, not JSON at all) leaves `out` untouched
//    and returns the syntax error in Go's words, e.g. "unexpected end of JSON
//    input", "invalid character '<' looking for beginning of value",
//    "invalid character 'x' after top-level value".
//  - A key fills the field whose key equals it exactly, else the first field
//    whose key equals it ignoring ASCII letter case (the Kelvin sign and the
//    long s also fold to 'k' and 's', as in Go). Unknown keys are skipped
//    at any depth. When a key repeats, the later value is applied last.
//  - null changes nothing, except that null for a list empties it (as Go sets
//    a slice to nil).
//  - A value of the wrong kind leaves its field as it was and decoding goes
//    on; Decode returns the first such fault, e.g. "json: cannot unmarshal
//    number 6.5 into Go struct field Point.x of type int64". Integers take
//    only integer literals within int64 range (no fraction, no exponent).
//  - Strings have their escapes resolved into UTF-8; a lone surrogate escape
//    becomes U+FFFD; each byte of invalid UTF-8 inside a string becomes
//    U+FFFD. Invalid bytes outside strings are a syntax error.
//  - A list decodes element by element into the existing elements, then is
//    cut to the array's length.
//
//  - Errors in a field of a nested record name the innermost record and the
//    keys from the root: "json: cannot unmarshal number into Go struct field
//    Image.sprites.other.front of type string"; a wrong kind at the top:
//    "json: cannot unmarshal array into Go value of type geo.Point". Type
//    names are `package.name`, or `name` without a package.
//
// Decoding runs on simdjson's DOM parser (one per thread, reused), so it costs
// little more than simdjson's own parse; a std::string body with 64 bytes of
// spare capacity (simdjson::SIMDJSON_PADDING) is parsed without a copy. Only
// input that simdjson refuses is checked again by a slower scanner (for
// Go's error text, or to repair what Go accepts). Thread-safe; not reentrant
// from within a decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <simdjson.h>

namespace qjson {

// One entry of a field table: the JSON key and the member it fills.
template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    constexpr Field(std::string_view k, M T::*m) : key(k), member(m) {}
};

// Specialise for each record type: `name`, optional `package`, `fields`.
template <class T>
struct Record;

template <class T>
concept HasRecord = requires { Record<T>::fields; Record<T>::name; };

namespace detail {

// State of one decode: the source text (for number literals), the first
// fault, and where in the document the walk stands.
struct Ctx {
    std::string_view src;               // validated text (number literals are read here)
    std::string buf;                    // repaired copy of the input, when one was needed
    bool numbers_replaced = false;      // the parsed text holds stand-ins for floats past range
    std::string err;                    // first fault, "" if none
    std::vector<std::uint32_t> path;    // member/element ordinals from the root
    std::vector<std::string_view> keys; // field keys from the root (for errors)
    std::string_view record;            // innermost record's name
};

// Parses `body` with the thread's parser, after validation and repairs
// (invalid UTF-8, lone surrogate escapes, numbers simdjson refuses). On
// success sets `root` and `ctx.src`; else returns the syntax error text.
// `padded`: at least SIMDJSON_PADDING readable bytes follow the body, so
// simdjson reads it in place instead of copying it.
std::string Parse(std::string_view body, bool padded, simdjson::dom::element& root, Ctx& ctx);

// The literal text of the number at ctx.path.
std::string_view NumberLiteral(const Ctx& ctx);

// Records the first fault: `what` is "number 6.5", "string", "array", ...
void TypeError(Ctx& ctx, std::string_view what, std::string_view type);

std::string_view KindName(simdjson::dom::element_type t);

// Case-insensitive ASCII key comparison.
bool EqualFold(std::string_view a, std::string_view b);

// Parses a number literal as Go does for float64 (false past its range).
bool ParseDouble(std::string_view lit, double& v);

template <class T>
std::string TypeName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "int64";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (HasRecord<T>) {
        if constexpr (requires { Record<T>::package; })
            return std::string(Record<T>::package) + "." + std::string(Record<T>::name);
        else
            return std::string(Record<T>::name);
    } else {
        return "[]" + TypeName<typename T::value_type>();
    }
}

template <class T>
void Wrong(Ctx& c, simdjson::dom::element_type t) {
    if (c.err.empty()) TypeError(c, KindName(t), TypeName<T>());
}

template <class T>
void DecodeValue(Ctx& c, simdjson::dom::element v, T& out);

template <class T>
void DecodeRecord(Ctx& c, simdjson::dom::object obj, T& out) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    std::string_view saved = c.record;
    c.record = Record<T>::name;
    c.path.push_back(0);
    std::uint32_t ord = 0;
    for (auto kv : obj) {
        std::string_view key = kv.key;
        simdjson::dom::element val = kv.value;
        c.path.back() = ord++;
        std::size_t idx = n;
        std::apply([&](const auto&... f) {
            std::size_t i = 0;
            ((idx == n && f.key == key ? idx = i : 0, ++i), ...);
            if (idx == n) {
                i = 0;
                ((idx == n && EqualFold(f.key, key) ? idx = i : 0, ++i), ...);
            }
        }, fields);
        if (idx == n) continue;
        std::apply([&](const auto&... f) {
            std::size_t i = 0;
            ((i++ == idx ? (c.keys.push_back(f.key), DecodeValue(c, val, out.*(f.member)),
                            c.keys.pop_back(), 0)
                         : 0),
             ...);
        }, fields);
    }
    c.path.pop_back();
    c.record = saved;
}

template <class T>
void DecodeValue(Ctx& c, simdjson::dom::element v, T& out) {
    using simdjson::dom::element_type;
    const element_type t = v.type();
    if (t == element_type::NULL_VALUE) {
        if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) out.clear();
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (t == element_type::STRING) {
            std::string_view s = v.get_string().value_unsafe();
            out.assign(s.data(), s.size());
        } else {
            Wrong<T>(c, t);
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (t == element_type::INT64) {
            out = int64_t(v);
        } else if (t == element_type::UINT64 || t == element_type::DOUBLE) {
            // Past int64, or with a fraction or exponent: the literal is looked
            // up for the message of the first fault only.
            if (c.err.empty()) TypeError(c, "number " + std::string(NumberLiteral(c)), "int64");
        } else {
            Wrong<T>(c, t);
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE) {
            if (t != element_type::DOUBLE || !c.numbers_replaced) {
                out = double(v);
            } else {
                std::string_view lit = NumberLiteral(c);
                double x;
                if (ParseDouble(lit, x))
                    out = x;
                else if (c.err.empty())
                    TypeError(c, "number " + std::string(lit), "float64");
            }
        } else {
            Wrong<T>(c, t);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (t == element_type::BOOL)
            out = bool(v);
        else
            Wrong<T>(c, t);
    } else if constexpr (HasRecord<T>) {
        if (t == element_type::OBJECT)
            DecodeRecord(c, simdjson::dom::object(v), out);
        else
            Wrong<T>(c, t);
    } else {
        static_assert(requires { typename T::value_type; out.emplace_back(); },
                      "qjson: unsupported member type");
        if (t != element_type::ARRAY) {
            Wrong<T>(c, t);
            return;
        }
        simdjson::dom::array arr(v);
        if (out.empty()) out.reserve(arr.size());  // size() saturates; only a hint
        c.path.push_back(0);
        std::size_t i = 0;
        for (simdjson::dom::element e : arr) {
            c.path.back() = std::uint32_t(i);
            if (i == out.size()) out.emplace_back();
            DecodeValue(c, e, out[i]);
            ++i;
        }
        out.resize(i);
        c.path.pop_back();
    }
}

}  // namespace detail

namespace detail {
template <class T>
std::string Decode(std::string_view body, bool padded, T& out) {
    Ctx ctx;
    simdjson::dom::element root;
    std::string err = Parse(body, padded, root, ctx);
    if (!err.empty()) return err;
    DecodeValue(ctx, root, out);
    return std::move(ctx.err);
}
}  // namespace detail

// Fills `out` from the JSON text `body`; returns "" or the first error.
template <class T>
[[nodiscard]] std::string Decode(std::string_view body, T& out) {
    return detail::Decode(body, false, out);
}

// The same; a body whose string has simdjson::SIMDJSON_PADDING (64) bytes of
// spare capacity is parsed in place, without a copy.
template <class T>
[[nodiscard]] std::string Decode(const std::string& body, T& out) {
    return detail::Decode(body, body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING, out);
}

// Overload resolution: string literals and views take the first form.
template <class T>
[[nodiscard]] std::string Decode(const char* body, T& out) {
    return detail::Decode(std::string_view(body), false, out);
}

}  // namespace qjson

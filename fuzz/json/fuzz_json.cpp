// Decodes the input into both API records, through both entry points (a view,
// and a padded string parsed in place). Nothing may crash, leak or trip a
// sanitizer, and these must hold:
//  - the error is "", a type fault ("json: cannot unmarshal ...") or one of
//    the syntax texts ("unexpected end of JSON input", "invalid character ...");
//  - a syntax error leaves the record at its zero value, and is the same
//    text whatever the record (the grammar does not depend on the target);
//  - text that simdjson accepts on its own is never a syntax error;
//  - both entry points give the same error and the same record;
//  - every decoded string is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "internal/domain/quorvane/RecordsJSON.hpp"

namespace {

using quorvane::PokemonDetails;
using quorvane::PokemonsAPIResponse;

[[noreturn]] void Fail(const char* what, std::string_view err) {
    std::fprintf(stderr, "fuzz_json: %s (error: \"%.*s\")\n", what, int(err.size()), err.data());
    std::abort();
}

// A record written out field by field, with a separator that cannot occur in
// the number fields, so that two records compare by their dumps.
void Put(std::string& d, const std::string& s) {
    d += std::to_string(s.size());
    d += ':';
    d += s;
}
void Put(std::string& d, std::int64_t x) {
    d += std::to_string(x);
    d += ';';
}

std::string Dump(const PokemonsAPIResponse& r) {
    std::string d;
    Put(d, r.Count);
    Put(d, r.Next);
    Put(d, r.Previous);
    Put(d, std::int64_t(r.Results.size()));
    for (const auto& x : r.Results) {
        Put(d, x.Name);
        Put(d, x.URL);
    }
    return d;
}

std::string Dump(const PokemonDetails& r) {
    std::string d;
    Put(d, r.Name);
    Put(d, r.Weight);
    Put(d, r.Height);
    Put(d, std::int64_t(r.Moves.size()));
    for (const auto& m : r.Moves) Put(d, m.Move.Name);
    Put(d, std::int64_t(r.Types.size()));
    for (const auto& t : r.Types) Put(d, t.Type.Name);
    Put(d, r.Sprites.Other.OfficialArtwork.FrontDefault);
    return d;
}

template <class F>
void Strings(const PokemonsAPIResponse& r, F f) {
    f(r.Next), f(r.Previous);
    for (const auto& x : r.Results) f(x.Name), f(x.URL);
}

template <class F>
void Strings(const PokemonDetails& r, F f) {
    f(r.Name);
    for (const auto& m : r.Moves) f(m.Move.Name);
    for (const auto& t : r.Types) f(t.Type.Name);
    f(r.Sprites.Other.OfficialArtwork.FrontDefault);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsSyntaxError(std::string_view err) {
    return err == "unexpected end of JSON input" || StartsWith(err, "invalid character ");
}

// Decodes `body` into a fresh T both ways and checks the invariants; returns
// the error text.
template <class T>
std::string Check(std::string_view body, bool simdjson_ok) {
    static const std::string zero = Dump(T{});

    T a;
    std::string err = qjson::Decode(body, a);
    if (!err.empty() && !IsSyntaxError(err) && !StartsWith(err, "json: cannot unmarshal "))
        Fail("error is neither a syntax nor a type fault", err);
    if (IsSyntaxError(err) && Dump(a) != zero) Fail("syntax error changed the record", err);
    if (IsSyntaxError(err) && simdjson_ok) Fail("syntax error on text simdjson accepts", err);
    Strings(a, [&](const std::string& s) {
        if (!simdjson::validate_utf8(s.data(), s.size())) Fail("decoded string is not UTF-8", err);
    });

    std::string padded;
    padded.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(body.data(), body.size());
    T b;
    std::string err_padded = qjson::Decode(padded, b);
    if (err_padded != err) Fail("padded body gives another error", err_padded);
    if (Dump(b) != Dump(a)) Fail("padded body gives another record", err);
    return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    // simdjson's own verdict, with its default limits, from a parser of our
    // own (the decoder's per-thread parser stays out of it).
    static simdjson::dom::parser reference;
    bool simdjson_ok = reference.parse(body.data(), body.size(), true).error() == simdjson::SUCCESS;

    std::string e1 = Check<PokemonsAPIResponse>(body, simdjson_ok);
    std::string e2 = Check<PokemonDetails>(body, simdjson_ok);
    if (IsSyntaxError(e1) != IsSyntaxError(e2) || (IsSyntaxError(e1) && e1 != e2))
        Fail("syntax verdict depends on the record", e1 + "\" vs \"" + e2);
    return 0;
}

// Content codings of answers: choosing one by the request's Accept-Encoding
// (RFC 9110, 12.5.3), matching If-None-Match (13.1.2), and making the gzip
// and brotli forms of a body.
//
//   const web::Coding offered[] = {web::Coding::Brotli, web::Coding::Gzip, web::Coding::Identity};
//   ChooseCoding("gzip, br;q=0.8", offered)        -> Gzip     (higher q wins)
//   ChooseCoding("gzip, br", offered)              -> Brotli   (a tie goes to the earlier offer)
//   ChooseCoding("*;q=0.5, gzip;q=0", offered)     -> Brotli   ("*" covers what is not listed)
//   ChooseCoding("", offered)                      -> Identity (an empty field: no coding wanted)
//   ChooseCoding(std::nullopt, offered)            -> Identity (no field at all)
//   ChooseCoding("deflate", offered)               -> Identity (identity is acceptable unless refused)
//   ChooseCoding("identity;q=0, *;q=0", offered)   -> nullopt  (nothing acceptable: answer 406)
//   NoneMatchHit("W/\"a\", \"b\"", "\"a\"")        -> true     (weak comparison, as If-None-Match wants)
//   NoneMatchHit("*", "\"a\"")                     -> true
//   Gzip(page, 12), Brotli(page, 11)              the compressed bytes
//
// Coding names compare without regard to case; "x-gzip" counts as gzip. A
// list element whose weight is not a valid qvalue ("q=2", "q=0.1234") is
// ignored, as if it were absent. Several field lines of a request are joined
// with ", " before calling (AllValues does that).
//
// Errors: ChooseCoding's nullopt is an answer (406), not an error; Gzip,
// GzipInto and Brotli throw std::runtime_error for a level out of range or a
// compressor that cannot be made, which the engine's recovery (a handler's
// render) and the kept page's compression thread catch.
#pragma once

#include "http/server.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web {

enum class Coding { Identity, Gzip, Brotli };

// "identity", "gzip", "br": the names of Accept-Encoding and Content-Encoding.
std::string_view CodingName(Coding c);

// The coding to answer with, among `offered` (the server's order of
// preference), or nullopt when the request makes every offered coding
// unacceptable. `accept` is the request's Accept-Encoding, nullopt when the
// request has none.
std::optional<Coding> ChooseCoding(std::optional<std::string_view> accept, std::span<const Coding> offered);

// True when the If-None-Match field value `field` matches the strong entity
// tag `etag` (quotes included) by the weak comparison, or is "*". A list that
// does not parse matches nothing.
bool NoneMatchHit(std::string_view field, std::string_view etag);

// Every field line of `name` in `req`, joined with ", "; nullopt when none.
std::optional<std::string> AllValues(const httpserver::Request& req, std::string_view name);

// The gzip file format (RFC 1952) of `in`, at libdeflate's `level` (1 fast
// .. 12 smallest), with a compressor made for the call.
std::string Gzip(std::string_view in, int level);
// The same into `out` (replacing its content, reusing its capacity), with a
// compressor kept per thread and level: for fast levels used per request.
void GzipInto(std::string_view in, int level, std::string& out);

// The brotli format (RFC 7932) of `in`, at `quality` (0 fast .. 11 smallest).
std::string Brotli(std::string_view in, int quality);

// A strong entity tag for `bytes` tagged with the coding: "\"<16 hex>\"" for
// identity, "\"<16 hex>-gzip\"", "\"<16 hex>-br\"", so that each form of the
// same page has a tag of its own.
std::string EntityTag(std::string_view bytes, Coding c);

}  // namespace web

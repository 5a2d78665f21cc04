// JSON field tables of the API records: the key each field is read from.
//
// Errors: decoding errors are qjson::Decode's (its text, "" on success).
#pragma once

#include "internal/domain/quorvane/Records.hpp"
#include "json/json.hpp"

// Expands to a full specialization of qjson::Record, so it has to be used at global scope, after
// the record type is complete and outside namespace quorvane. The field list is expanded inside
// the struct, which is why its entries can write &R::Name for whichever record T names. The
// semicolon comes from the place of use.
#define QV_JSON_RECORD(T, ...)                                          \
    template <>                                                         \
    struct qjson::Record<quorvane::T> {                                 \
        using R = quorvane::T;                                          \
        static constexpr std::string_view name = #T;                    \
        static constexpr std::string_view package = "quorvane";         \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);    \
    }

QV_JSON_RECORD(PokemonAPIResult,
               qjson::Field("name", &R::Name),
               qjson::Field("url", &R::URL));

QV_JSON_RECORD(PokemonsAPIResponse,
               qjson::Field("count", &R::Count),
               qjson::Field("next", &R::Next),
               qjson::Field("previous", &R::Previous),
               qjson::Field("results", &R::Results));

QV_JSON_RECORD(PokemonMove, qjson::Field("name", &R::Name));
// One wrapper level of the JSON: an element {"move": {"name": "surf"}} ends up as Move.Name ==
// "surf".
QV_JSON_RECORD(PokemonMoves, qjson::Field("move", &R::Move));
QV_JSON_RECORD(PokemonType, qjson::Field("name", &R::Name));
QV_JSON_RECORD(PokemonTypes, qjson::Field("type", &R::Type));
QV_JSON_RECORD(PokemonImage, qjson::Field("front_default", &R::FrontDefault));
QV_JSON_RECORD(PokemonArtwork, qjson::Field("official-artwork", &R::OfficialArtwork));
// The artwork URL sits under sprites, other, official-artwork, front_default, one record per
// level.
QV_JSON_RECORD(PokemonSprites, qjson::Field("other", &R::Other));

QV_JSON_RECORD(PokemonDetails,
               qjson::Field("name", &R::Name),
               qjson::Field("weight", &R::Weight),
               qjson::Field("height", &R::Height),
               qjson::Field("moves", &R::Moves),
               qjson::Field("types", &R::Types),
               qjson::Field("sprites", &R::Sprites));

#undef QV_JSON_RECORD

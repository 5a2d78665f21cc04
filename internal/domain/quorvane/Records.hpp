// The catalogue records: what the API's JSON decodes into, and what the pages
// are made of. Plain data; the JSON keys of the API records are given by the
// JSON field tables in RecordsJSON.hpp, the template view of the page records
// by RecordsView.hpp.
//
// Errors: none; plain data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {

// ---- Records of the API's JSON ------------------------------------------

struct PokemonAPIResult {
    std::string Name;  // "name"
    std::string URL;   // "url"
};

struct PokemonsAPIResponse {
    std::int64_t Count = 0;                // "count"
    std::string Next;                      // "next"
    std::string Previous;                  // "previous"
    std::vector<PokemonAPIResult> Results; // "results"
};

struct PokemonMove {
    std::string Name;  // "name"
};

struct PokemonMoves {
    PokemonMove Move;  // "move"
};

struct PokemonType {
    std::string Name;  // "name"
};

struct PokemonTypes {
    PokemonType Type;  // "type"
};

struct PokemonImage {
    std::string FrontDefault;  // "front_default"
};

struct PokemonArtwork {
    PokemonImage OfficialArtwork;  // "official-artwork"
};

struct PokemonSprites {
    PokemonArtwork Other;  // "other"
};

struct PokemonDetails {
    std::string Name;                 // "name"
    std::int64_t Weight = 0;          // "weight"
    std::int64_t Height = 0;          // "height"
    std::vector<PokemonMoves> Moves;  // "moves"
    std::vector<PokemonTypes> Types;  // "types"
    PokemonSprites Sprites;           // "sprites"
};

// ---- Page records (the field names are the templates' contract) -----------

struct Pokemon {
    std::string Name;
    std::int64_t Weight = 0;
    std::int64_t Height = 0;
    std::string Moves;  // first four move names, each followed by " "
    std::string Types;  // all type names, each followed by " "
    std::string Image;  // official artwork URL
};

struct Pokemons {
    std::int64_t Count = 0;
    std::string Next;
    std::string Previous;
    std::map<std::string, Pokemon> PokemonMap;  // ordered by name bytes
};

struct SiteLink {
    std::string Title;
    std::string Link;
};

// Data is shared, not copied: the home page renders the same catalogue for
// every request. Templates see it as the record itself (an absent pointer
// reads as an empty Pokemons).
struct PageData {
    std::vector<SiteLink> NavigationLinks;
    std::shared_ptr<const Pokemons> Data;
};

// The site's navigation, the same on every page.
inline const std::vector<SiteLink> NavigationLinks = {
    {"All Pokemons", "/"},
    {"With Pagination", "/pagination"},
};

// The form that steps between pagination pages (form key "url").
struct NextURL {
    std::string URL;
};

}  // namespace quorvane

// The template view of the page records (Records.hpp): each record's fields by
// name, as the templates reach them. The type names are those Go gives the
// same records ("main.Pokemon"), so that error texts read the same; the
// Pokémon map reads as map[string]*main.Pokemon, as the reference engine
// holds it.
#pragma once

#include "gotemplate/value.hpp"
#include "internal/domain/quorvane/Records.hpp"

namespace quorvane {

inline const gotemplate::TypeDesc* template_type(const Pokemon*) {
    using gotemplate::field;
    static const gotemplate::FieldDesc f[] = {
        field<&Pokemon::Name>("Name"),     field<&Pokemon::Weight>("Weight"),
        field<&Pokemon::Height>("Height"), field<&Pokemon::Moves>("Moves"),
        field<&Pokemon::Types>("Types"),   field<&Pokemon::Image>("Image"),
    };
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.Pokemon", f};
    return &t;
}

inline const gotemplate::TypeDesc* pokemon_ptr_type() {
    static const gotemplate::TypeDesc t{gotemplate::Kind::Pointer, "*main.Pokemon", {},
                                        template_type(static_cast<const Pokemon*>(nullptr))};
    return &t;
}

inline const gotemplate::TypeDesc* pokemon_map_type() {
    return gotemplate::map_of_pointers_type<Pokemon>("map[string]*main.Pokemon",
                                                     pokemon_ptr_type());
}

inline const gotemplate::TypeDesc* template_type(const Pokemons*) {
    using gotemplate::field;
    static const gotemplate::FieldDesc f[] = {
        field<&Pokemons::Count>("Count"),
        field<&Pokemons::Next>("Next"),
        field<&Pokemons::Previous>("Previous"),
        gotemplate::field_ref<&Pokemons::PokemonMap, &pokemon_map_type>("PokemonMap"),
    };
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.Pokemons", f};
    return &t;
}

inline const gotemplate::TypeDesc* template_type(const SiteLink*) {
    using gotemplate::field;
    static const gotemplate::FieldDesc f[] = {
        field<&SiteLink::Title>("Title"),
        field<&SiteLink::Link>("Link"),
    };
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.SiteLink", f};
    return &t;
}

inline const gotemplate::TypeDesc* site_links_type() {
    return gotemplate::vector_type<SiteLink>("[]main.SiteLink");
}

inline const gotemplate::TypeDesc* template_type(const PageData*) {
    static const gotemplate::FieldDesc f[] = {
        gotemplate::field_ref<&PageData::NavigationLinks, &site_links_type>("NavigationLinks"),
        // An absent catalogue reads as an empty Pokemons record.
        gotemplate::FieldDesc{"Data", [](const void* r) -> gotemplate::Value {
            static const Pokemons empty;
            auto* d = static_cast<const PageData*>(r)->Data.get();
            return gotemplate::make_value(d ? *d : empty);
        }},
    };
    static const gotemplate::TypeDesc t{gotemplate::Kind::Struct, "main.PageData", f};
    return &t;
}

// The page record as the value a template is executed with.
inline gotemplate::Value template_value(const PageData& p) { return gotemplate::make_value(p); }

}  // namespace quorvane

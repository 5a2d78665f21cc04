// The template view of the page records (Records.hpp): each record's fields by
// name, as the templates reach them. The type names are those Go gives the
// same records ("main.Pokemon"), so that error texts read the same; the
// Pokémon map reads as map[string]*main.Pokemon, as the reference engine
// holds it.
//
// Errors: none; the tables are made once and only read.
#pragma once

#include "tmpl/value.hpp"
#include "internal/domain/quorvane/Records.hpp"

namespace quorvane {

inline const tmpl::TypeDesc* template_type(const Pokemon*) {
    using tmpl::field;
    static const tmpl::FieldDesc f[] = {
        field<&Pokemon::Name>("Name"),     field<&Pokemon::Weight>("Weight"),
        field<&Pokemon::Height>("Height"), field<&Pokemon::Moves>("Moves"),
        field<&Pokemon::Types>("Types"),   field<&Pokemon::Image>("Image"),
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Pokemon", f};
    return &t;
}

inline const tmpl::TypeDesc* PokemonPtrType() {
    static const tmpl::TypeDesc t{tmpl::Kind::Pointer, "*main.Pokemon", {},
                                        template_type(static_cast<const Pokemon*>(nullptr))};
    return &t;
}

inline const tmpl::TypeDesc* PokemonMapType() {
    return tmpl::map_of_pointers_type<Pokemon>("map[string]*main.Pokemon",
                                                     PokemonPtrType());
}

inline const tmpl::TypeDesc* template_type(const Pokemons*) {
    using tmpl::field;
    static const tmpl::FieldDesc f[] = {
        field<&Pokemons::Count>("Count"),
        field<&Pokemons::Next>("Next"),
        field<&Pokemons::Previous>("Previous"),
        tmpl::field_ref<&Pokemons::PokemonMap, &PokemonMapType>("PokemonMap"),
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Pokemons", f};
    return &t;
}

inline const tmpl::TypeDesc* template_type(const SiteLink*) {
    using tmpl::field;
    static const tmpl::FieldDesc f[] = {
        field<&SiteLink::Title>("Title"),
        field<&SiteLink::Link>("Link"),
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.SiteLink", f};
    return &t;
}

inline const tmpl::TypeDesc* SiteLinksType() {
    return tmpl::vector_type<SiteLink>("[]main.SiteLink");
}

inline const tmpl::TypeDesc* template_type(const PageData*) {
    static const tmpl::FieldDesc f[] = {
        tmpl::field_ref<&PageData::NavigationLinks, &SiteLinksType>("NavigationLinks"),
        // An absent catalogue reads as an empty Pokemons record.
        tmpl::FieldDesc{"Data", [](const void* r) -> tmpl::Value {
            static const Pokemons empty;
            auto* d = static_cast<const PageData*>(r)->Data.get();
            return tmpl::make_value(d ? *d : empty);
        }},
    };
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.PageData", f};
    return &t;
}

// The page record as the value a template is executed with.
inline tmpl::Value TemplateValue(const PageData& p) { return tmpl::make_value(p); }

}  // namespace quorvane

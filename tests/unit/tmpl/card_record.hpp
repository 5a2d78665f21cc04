// A small record for the template engine's tests: a name and a weight, with
// the static field table the engine reads, and a list of them.
#pragma once

#include <cstdint>
#include <string>

#include "tmpl/value.hpp"

namespace tmpl_test {

struct Card {
    std::string Name;
    std::int64_t Weight = 0;
};

inline const tmpl::TypeDesc* template_type(const Card*) {
    static const tmpl::FieldDesc f[] = {tmpl::field<&Card::Name>("Name"),
                                        tmpl::field<&Card::Weight>("Weight")};
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Card", f};
    return &t;
}

inline const tmpl::TypeDesc* cards_type() { return tmpl::vector_type<Card>("[]main.Card"); }

}  // namespace tmpl_test

// gotemplate/html/escape.hpp: the escaping pass over the parse trees of a set.
//
// escape_template(name) walks the template `name` from the element-text
// context, follows the context through its text, joins it across the
// branches of if/range/with (a range body is walked twice, so that a loop
// that does not come back to its starting context is caught), and escapes
// each called template once per entry context, under a derived name
// ("NAME$htmltemplate_stateAttr_...") when that context is not element
// text. Then, only when the whole walk succeeded, it edits the trees: an
// escaper command is appended to each printing action (one chained function
// when the context needs several escapers in a row), text is rewritten
// (HTML, JS and CSS comments dropped, stray '<' in text written as "&lt;"),
// template calls are renamed, and derived copies are added to the set.
//
// The Escaper remembers the output context of every template it has
// escaped, across calls, so a template is rewritten at most once per
// context. It is not thread-safe; the HTML set calls it under its lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gotemplate/html/context.hpp"
#include "gotemplate/template.hpp"

namespace gotemplate::html {

class Escaper {
public:
    explicit Escaper(gotemplate::Set& set) : set_(set) {}
    // Keeps an unedited copy of every tree of the set (call after parsing),
    // from which copies for other contexts are made: a copy of a tree that
    // was already escaped for element text would carry its escapers along.
    void snapshot();
    // Escapes template `name` (which must exist) for element text. Returns
    // Go's error text when the template cannot be escaped safely; the trees
    // are then left as they were.
    std::optional<std::string> escape_template(std::string_view name);

private:
    gotemplate::Set& set_;
    std::map<std::string, Context, std::less<>> output_;  // committed output contexts
    std::map<std::string, std::unique_ptr<Tree>, std::less<>> pristine_;
};

}  // namespace gotemplate::html

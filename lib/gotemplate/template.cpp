// The template set: parsing into it, its function table, its trees.
#include "gotemplate/template.hpp"

#include "gotemplate/detail.hpp"

namespace gotemplate {

namespace {
// Keeps a table of named template trees and a table of functions. Text goes through
// detail::parse_text, which receives the set, and the resulting trees are published one by one
// through add_tree. Ownership and naming are separate: owned_ holds the trees, while trees_ maps a
// name to the current one, and mu_ guards both. The function table has no lock, so it must not
// change while other threads read it.
const char* const kBuiltinNames[] = {"and", "call", "eq", "ge", "gt", "html", "index", "js", "le", "len",
                                     "lt", "ne", "not", "or", "print", "printf", "println", "slice",
                                     "urlquery"};
}

Set::Set(std::string name, FuncMap funcs) : name_(std::move(name)), funcs_(std::move(funcs)) {}
Set::~Set() = default;

void Set::add_functions(const FuncMap& funcs) {
    for (auto& [k, v] : funcs) funcs_[k] = v;
}
void Set::add_function(std::string name, Function f) { funcs_[std::move(name)] = std::move(f); }

const Function* Set::function(std::string_view name) const {
    auto it = funcs_.find(name);
    return it == funcs_.end() ? nullptr : &it->second;
}

bool Set::has_function(std::string_view name) const {
    if (funcs_.find(name) != funcs_.end()) return true;
    for (auto* b : kBuiltinNames)
        if (name == b) return true;
    return false;
}

bool Set::parse(std::string_view name, std::string_view text, std::string* err) {
    auto shared = std::make_shared<const std::string>(text);
    detail::ParseResult r;
    // Trees are added only after the whole text has parsed, so a failure leaves the table of trees
    // unchanged.
    if (!detail::parse_text(name, shared, *this, r, err)) return false;
    for (auto& t : r.trees) {
        const Tree* old = lookup(t->name);
        // An empty definition does not replace an existing template.
        if (old && is_empty_tree(t->root.get()) && old->root) continue;
        add_tree(std::move(t));
    }
    return true;
}

const Tree* Set::lookup(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = trees_.find(name);
    return it == trees_.end() ? nullptr : it->second;
}

std::vector<std::string> Set::names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : trees_) out.push_back(k);
    return out;
}

const Tree* Set::add_tree(std::unique_ptr<Tree> t) {
    std::unique_lock lock(mu_);
    // The raw pointer is taken before the move empties t. A replaced tree stays in owned_, so
    // pointers from earlier lookups remain valid.
    const Tree* p = t.get();
    owned_.push_back(std::move(t));
    auto it = trees_.find(p->name);
    if (it == trees_.end()) trees_.emplace(p->name, p);
    else it->second = p;
    return p;
}

}  // namespace gotemplate

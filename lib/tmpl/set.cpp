// tmpl/set.cpp: the text template set — the table of trees by name, the
// function table, and programs compiled on first use.
#include "tmpl/set.hpp"

#include "goquote/quote.hpp"
#include "tmpl/builtins.hpp"
#include "tmpl/parse.hpp"

namespace tmpl {

// Keeps parsed templates by name and compiles each one when it is first needed. add_text() parses
// a text into trees and files them in entries_; render() finds the entry, gets its program from
// program_of() and runs it with env(). That Env carries resolve(), which leads calls between
// templates back to program_of().
Set::Set(std::string name, FuncMap funcs) : name_(std::move(name)), funcs_(std::move(funcs)) {}
Set::~Set() = default;

void Set::add_functions(const FuncMap& funcs) {
    for (auto& [k, v] : funcs) funcs_[k] = v;
    // Compiled programs resolved names against the old table.
    for (auto& [k, e] : entries_) {
        // program is a plain pointer into owned, so both are cleared together; otherwise
        // program_of() would return a destroyed program.
        e->program.store(nullptr);
        e->owned.reset();
    }
}

void Set::add_function(std::string name, Function f) {
    FuncMap one;
    one.emplace(std::move(name), std::move(f));
    // Going through add_functions() also discards the programs compiled so far.
    add_functions(one);
}

bool Set::knows_function(std::string_view name) const {
    return funcs_.find(name) != funcs_.end() || find_builtin(name) != nullptr;
}

std::string Set::add_text(std::string_view name, std::string_view text) {
    std::vector<std::unique_ptr<Tree>> trees;
    auto known = [this](std::string_view f) { return knows_function(f); };
    if (std::string err = parse_text(name, text, known, trees); !err.empty()) return err;
    for (auto& t : trees) {
        auto it = entries_.find(t->name);
        if (it != entries_.end()) {
            // An empty definition never replaces an existing one.
            if (t->is_empty() && it->second->tree) continue;
            // Programs of other templates may point at the old tree; keep
            // the entry object and swap its tree.
            auto fresh = std::make_unique<Entry>();
            fresh->tree = std::move(t);
            it->second = std::move(fresh);
        } else {
            auto e = std::make_unique<Entry>();
            std::string key = t->name;
            e->tree = std::move(t);
            entries_.emplace(std::move(key), std::move(e));
        }
    }
    return {};
}

// The set keeps ownership of the tree; the pointer ends when add_text() replaces that template.
const Tree* Set::lookup(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second->tree.get();
}

std::vector<std::string> Set::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (auto& [k, e] : entries_) out.push_back(k);
    return out;
}

Env Set::program_env() const { return Env{&funcs_, &Set::resolve, this}; }

const Program* Set::program_of(const Entry& e) const {
    const Program* p = e.program.load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard<std::mutex> lock(compile_mu_);
    p = e.program.load(std::memory_order_relaxed);
    if (p) return p;
    e.owned = compile(*e.tree, nullptr, program_env());
    e.program.store(e.owned.get(), std::memory_order_release);
    return e.owned.get();
}

const Program* Set::resolve(const void* ctx, std::string_view name) {
    auto* set = static_cast<const Set*>(ctx);
    auto it = set->entries_.find(name);
    if (it == set->entries_.end()) return nullptr;
    return set->program_of(*it->second);
}

std::string Set::render(std::string_view name, const Value& data, std::string& out) const {
    auto it = entries_.find(name);
    if (it == entries_.end())
        return "template: no template " + goquote::Quote(name) + " associated with template " + goquote::Quote(name_);
    return render_program(*program_of(*it->second), data, out, program_env());
}

}  // namespace tmpl

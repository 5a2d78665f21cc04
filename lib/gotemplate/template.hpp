// gotemplate/template.hpp: a set of named templates in Go's template language
// (text/template semantics): parse, look up, execute.
//
// NOTE to thtml and web (published by tcore): this header is stable; it may
// grow, but what is here keeps its meaning. The HTML set (gotemplate/html/)
// builds on Set: it parses through it, rewrites trees (ast.hpp), adds its
// escaper functions with add_function() and executes through execute().
//
// Errors are Go's texts, byte for byte:
//   parse:  "template: NAME:LINE: function \"x\" not defined"
//   exec:   "template: NAME:LINE:COL: executing \"NAME\" at <.X>: ..."
//
// Threads: parse(), add_function() and add_tree() are for one thread at a
// time; execute() and lookup() may run on any number of threads at once,
// also while add_tree() runs (the table of trees is guarded, and a tree once
// added is never freed while the set lives, only unlisted).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gotemplate/ast.hpp"
#include "gotemplate/value.hpp"

namespace gotemplate {

// The function table: name → function. Built-in functions (and, or, not,
// len, index, slice, eq, ne, lt, le, gt, ge, print, printf, println, html,
// js, urlquery, call) are always there and are shadowed by an entry of the
// same name, as in Go.
using FuncMap = std::map<std::string, Function, std::less<>>;

class Set {
public:
    // name: the set's own template name (Go's template.New(name)), used in
    // "no template %q associated with template %q".
    explicit Set(std::string name = "", FuncMap funcs = {});
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set();

    const std::string& name() const { return name_; }

    // Adds or replaces functions (Go's Funcs); names used by later parses
    // and executions resolve against them.
    void add_functions(const FuncMap& funcs);
    void add_function(std::string name, Function f);
    const Function* function(std::string_view name) const;  // table only
    bool has_function(std::string_view name) const;         // table or built-in

    // Parses text as the template `name` (Go's t.New(name).Parse(text)):
    // the text's own body becomes `name`, each {{define}}/{{block}} adds its
    // template; a later non-empty definition replaces an earlier one, an
    // empty one (blanks and comments only) does not. On failure returns
    // false, sets *err to Go's text and leaves the set as it was.
    bool parse(std::string_view name, std::string_view text, std::string* err);

    // The tree named name, or nullptr.
    const Tree* lookup(std::string_view name) const;
    // Every name, in ascending order.
    std::vector<std::string> names() const;
    // Adds t under t->name, replacing any tree of that name.
    const Tree* add_tree(std::unique_ptr<Tree> t);

    // Executes the template `name` with dot = data, appending to out. On an
    // error returns false and sets *err (Go's text); out then holds what was
    // written before the error.
    bool execute(std::string_view name, const Value& data, std::string& out,
                 std::string* err) const;
    bool execute(const Tree& t, const Value& data, std::string& out, std::string* err) const;

private:
    std::string name_;
    FuncMap funcs_;
    mutable std::shared_mutex mu_;
    std::map<std::string, const Tree*, std::less<>> trees_;
    std::vector<std::unique_ptr<Tree>> owned_;  // every tree ever added
};

}  // namespace gotemplate

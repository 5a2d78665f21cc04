// tmpl/set.hpp: a set of named templates in Go's template language (text
// semantics): parse, look up, render. The HTML set (tmpl/html/set.hpp)
// parses through this one and compiles its own escaped programs.
//
//   tmpl::Set set("page", funcs);
//   if (std::string err = set.add_text("page.gohtml", text); !err.empty()) fatal(err);
//   std::string out;
//   if (std::string err = set.render("page.gohtml", tmpl::make_value(data), out); !err.empty())
//       fail(err);
//
// Parsing: the text's own body becomes the template `name`, each
// {{define}}/{{block}} adds its template; a later non-empty definition
// replaces an earlier one, an empty one (blanks and comments only) never
// does. On failure add_text() leaves the set as it was.
//
// Errors: a call that can fail returns its error as text, "" on success;
// the library's own exceptions never leave it (a registered function's
// exceptions other than CallContext::fail pass through render unchanged).
// The texts are Go's, byte for byte:
//   parse:  "template: NAME:LINE: function \"x\" not defined"
//   exec:   "template: NAME:LINE:COL: executing \"NAME\" at <.X>: ..."
//   unknown name: "template: no template \"x\" associated with template \"set\""
//
// Threads: add_text() and add_functions() are for one thread, before any
// execution; render() and lookup() may then run on any number of threads
// at once. Each template is compiled on its first execution, exactly once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.hpp"
#include "tmpl/program.hpp"
#include "tmpl/syntax.hpp"

namespace tmpl {


class Set {
public:
    explicit Set(std::string name = "", FuncMap funcs = {});
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set();

    const std::string& name() const { return name_; }

    // The function table; an entry shadows a built-in function of the
    // same name, as in Go.
    void add_functions(const FuncMap& funcs);
    void add_function(std::string name, Function f);
    const FuncMap& functions() const { return funcs_; }
    bool knows_function(std::string_view name) const;  // table or built-in

    [[nodiscard]] std::string add_text(std::string_view name, std::string_view text);

    const Tree* lookup(std::string_view name) const;
    std::vector<std::string> names() const;

    // Executes template `name` with dot = data, appending to out (which on
    // failure holds what was written before it).
    [[nodiscard]] std::string render(std::string_view name, const Value& data, std::string& out) const;

private:
    // How programs of this set find functions and the templates they call
    // (text semantics).
    Env program_env() const;
    struct Entry {
        std::unique_ptr<Tree> tree;
        mutable std::atomic<const Program*> program{nullptr};
        mutable ProgramPtr owned;
    };
    const Program* program_of(const Entry& e) const;
    static const Program* resolve(const void* ctx, std::string_view name);

    std::string name_;
    FuncMap funcs_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
    mutable std::mutex compile_mu_;
};

}  // namespace tmpl

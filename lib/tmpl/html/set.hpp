// tmpl/html/set.hpp: HTML templates in Go's template language with
// contextual escaping (Go's html/template) — the set that the web engine,
// the site and the tools render through.
//
//     tmpl::html::Set set(funcs);                      // function table first
//     if (std::string err = set.load_files({"a/page.gohtml", "b/layout.gohtml"}); !err.empty())
//         fatal(err);
//     ...
//     std::string out;                                  // any thread, any number at once
//     if (std::string err = set.render("views/Page.gohtml", tmpl::make_value(data), out);
//         !err.empty())
//         fail(err);                                    // out holds what was written
//
// Errors: a call that can fail returns its error as text, "" on success, as
// the core set does (tmpl/set.hpp); the library's own exceptions never leave it.
//
// Parsing (one thread, before any render): load_files parses the files in
// order into one set, each file's whole text named by its base name, each
// {{define}}/{{block}} adding its template; a later non-empty definition
// replaces an earlier one. Names outside the function table and the
// built-in functions are parse errors. Errors are Go's texts:
//     "html/template: no files named in call to ParseFiles"
//     "open PATH: no such file or directory", "read PATH: is a directory"
//     "template: NAME:LINE: reason"
// add_text(name, text) adds one text the same way.
//
// Escaping: every value an action prints is escaped for the place where it
// lands (element text, RCDATA, attribute names and values, URLs and their
// parts, srcset, JavaScript values/strings/regexps, CSS values/strings/URLs);
// HTML, JS and CSS comments in template text are dropped. The predefined
// html and urlquery are allowed only as the last command of a pipeline.
//
// A template is escaped on its first execution (with every template it
// calls, once per context it is called in), exactly once even when many
// threads execute it for the first time at once; later executions take no
// lock. A template that cannot be escaped fails every execution with the
// reference engine's text, e.g.
//     "html/template:page.gohtml:3:14: {{if}} branches end in different contexts: ..."
//     "html/template:page.gohtml: ends in a non-text context: {stateJS ...}"
// An unknown name fails with "html/template: \"NAME\" is undefined";
// execution errors are the core engine's ("template: NAME:LINE:COL: ...").
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/program.hpp"
#include "tmpl/set.hpp"

namespace tmpl::html {

class Set {
public:
    explicit Set(FuncMap funcs = {});
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set();

    // Parsing; the error text, "" on success. One thread, before any render.
    [[nodiscard]] std::string load_files(const std::vector<std::string>& files);
    [[nodiscard]] std::string add_text(std::string_view name, std::string_view text);

    // Executes template `name` with dot = data, appending to out; the error
    // text, "" on success (out then holds what was written before it).
    [[nodiscard]] std::string render(std::string_view name, const Value& data, std::string& out) const;

    // Whether the set defines `name`.
    bool defined(std::string_view name) const;

    // The underlying text-template set (trees, functions), for tools.
    const tmpl::Set& core() const { return core_; }

private:
    // One entry template, once escaped: its program and the programs of
    // every copy it reaches, by name (immutable once published).
    struct Escaped {
        std::string error;
        const Program* program = nullptr;
        std::map<std::string, const Program*, std::less<>> programs;
    };
    struct Entry {
        mutable std::atomic<const Escaped*> escaped{nullptr};
    };

    const Escaped& escaped_entry(std::string_view name, const Entry& e) const;
    void index_templates();
    static const Program* resolve(const void* ctx, std::string_view name);

    tmpl::Set core_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
    mutable std::mutex escape_mu_;   // guards the first escape of each entry
    mutable std::deque<Escaped> escaped_;
    mutable std::map<std::string, ProgramPtr, std::less<>> programs_;  // by copy name
};

}  // namespace tmpl::html

// gotemplate/html/template.hpp: HTML templates in Go's template language,
// with contextual escaping (Go's html/template) — the template set that the
// web engine, the site and the tools render through.
//
// Usage:
//
//     gotemplate::html::Set set(funcs);               // function table first
//     std::string err;
//     if (!set.ParseFiles({"a/page.gohtml", "b/layout.gohtml"}, &err)) fatal(err);
//     ...
//     std::string out;                                 // any thread, any number at once
//     if (auto e = set.Execute("views/Page.gohtml", gotemplate::make_value(data), out))
//         fail(*e);                                    // out holds what was written
//
// Parsing (one thread, before any Execute): ParseFiles parses the files in
// order into one set, each file's whole text named by its base name, and each
// {{define}}/{{block}} adding its template; a later non-empty definition
// replaces an earlier one. Names outside the function table and the built-in
// functions are parse errors. Errors are Go's texts:
//     "html/template: no files named in call to ParseFiles"
//     "open PATH: no such file or directory", "read PATH: is a directory"
//     "template: NAME:LINE: reason"
// Parse(name, text) adds one text the same way.
//
// Escaping: every value that an action prints is escaped for the place where
// it lands: element text, RCDATA (title, textarea), attribute names, quoted
// and unquoted attribute values, URLs (unsafe schemes become "#ZgotmplZ";
// percent-encoding by position in the URL), srcset, JavaScript (values as
// JSON, strings, regexps) in script elements and on* attributes, CSS in style
// elements and attributes (unsafe values become "ZgotmplZ"); HTML, JS and CSS
// comments in template text are dropped. The predefined escapers html and
// urlquery are allowed only at the end of a pipeline, as in Go.
//
// A template is escaped on its first execution (with every template it calls,
// once per context in which it is called), exactly once even when many
// threads execute it for the first time at once; later executions take no
// lock. A template that cannot be escaped safely fails every execution with
// Go's error text, e.g.
//     "html/template:page.gohtml:3:14: {{if}} branches end in different contexts: ..."
//     "html/template:page.gohtml: ends in a non-text context: {stateJS ...}"
//     "html/template:page.gohtml:1:30: {{.X}} appears in an ambiguous context within a URL"
//     "html/template:page.gohtml: \"=\" in unquoted attr: \"onclick=\""
// An unknown name fails with "html/template: \"NAME\" is undefined";
// execution errors are the core engine's ("template: NAME:LINE:COL: ...").
//
// Values: see gotemplate/value.hpp. Go's typed safe content (template.HTML,
// template.URL, ...) does not exist here: every value is escaped as text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gotemplate/html/escape.hpp"
#include "gotemplate/template.hpp"
#include "gotemplate/value.hpp"

namespace gotemplate::html {

class Set {
public:
    explicit Set(FuncMap funcs = {});
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set();

    // Parsing; false and *err on failure. One thread, before any Execute.
    bool ParseFiles(const std::vector<std::string>& files, std::string* err);
    bool Parse(std::string_view name, std::string_view text, std::string* err);

    // Executes template `name` with dot = data, appending to out. Returns
    // nothing on success, else the error text.
    std::optional<std::string> Execute(std::string_view name, const Value& data,
                                       std::string& out) const;

    // Whether the set defines `name`.
    bool Defined(std::string_view name) const;

    // The underlying text-template set (trees, functions), for tools.
    const gotemplate::Set& Core() const { return core_; }

private:
    struct Entry {
        const Tree* tree = nullptr;
        std::atomic<int> status{0};  // 0 not escaped yet, 1 escaped, 2 failed
        std::string error;           // when failed
    };

    void index_templates();
    const Entry* escaped(const Entry& e) const;

    gotemplate::Set core_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
    mutable std::mutex escape_mu_;    // guards escaper_ and the first escape of each entry
    mutable Escaper escaper_;
    bool escapers_added_ = false;
};

}  // namespace gotemplate::html

// gotemplate/html/escapers.hpp: the functions that the escaping pass appends
// to pipelines, one per kind of place where a value can land.
//
// Each escaper exists twice: over text (append_*: escape s, append to out)
// and as a template function of the set (escaper_functions()), which first
// turns its arguments into text as Go's fmt.Sprint does (an untyped nil is
// skipped, pointers are followed) and, for the JS value escaper, encodes the
// value as JSON instead.
//
// Unsafe values are replaced by "ZgotmplZ" (or "#ZgotmplZ" in URLs), so the
// output shows where a value was refused.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gotemplate/template.hpp"
#include "gotemplate/value.hpp"

namespace gotemplate::html {

inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// Element text, quoted attribute values, RCDATA.
void append_html_escaped(std::string& out, std::string_view s);
// Unquoted attribute values: spaces and quotes too; "" stays "".
void append_html_nospace_escaped(std::string& out, std::string_view s);
// Attribute and element names: lower-case letters and digits of a plain
// attribute, else ZgotmplZ.
void append_html_name_filtered(std::string& out, std::string_view s);
// URLs: unsafe schemes (other than http, https, mailto) become #ZgotmplZ.
void append_url_filtered(std::string& out, std::string_view s);
// Percent-encodes what may not stand in a URL; norm keeps reserved
// characters and existing escapes (a whole URL), else they are encoded (a
// query part).
void append_url_processed(std::string& out, std::string_view s, bool norm);
void append_srcset_filtered(std::string& out, std::string_view s);
// JavaScript string and regexp bodies.
void append_js_str_escaped(std::string& out, std::string_view s);
void append_js_regexp_escaped(std::string& out, std::string_view s);
// A value as a JavaScript expression (JSON, padded with spaces where it
// could run into a neighbouring word).
void append_js_value(std::string& out, const Value& v);
// CSS strings and URLs; CSS values (ZgotmplZ when unsafe).
void append_css_escaped(std::string& out, std::string_view s);
void append_css_value_filtered(std::string& out, std::string_view s);

// Go's fmt.Sprint of the escaper's arguments, as html/template reads them.
void append_stringified(std::string& out, std::span<const Value> args);

// Value v encoded as Go's encoding/json does (HTML-safe); false and *err
// when the value cannot be encoded.
bool append_json(std::string& out, const Value& v, std::string* err);

// The escaper functions under the names the pass uses
// ("_html_template_htmlescaper", ...), plus "_eval_args_", plus one function
// for each sequence of them that the pass appends (chain_name()), which runs
// the sequence in one call.
const std::vector<std::pair<std::string, Function>>& escaper_functions();
// "_html_template_chain_urlfilter_urlnormalizer_attrescaper" for
// {"_html_template_urlfilter", "_html_template_urlnormalizer",
//  "_html_template_attrescaper"}.
std::string chain_name(const std::vector<std::string>& escapers);

}  // namespace gotemplate::html

// tmpl/html/plan.hpp: what the escaping analysis hands the compiler — for one
// template escaped for one entry context, the rewrites of its tree: the
// escaper chain after each action, the bytes of each text node once HTML, JS
// and CSS comments are dropped, and which copy of a template each
// {{template}} node calls.
//
// The tree itself is never changed: a Plan is keyed by the tree's NodeIds.
//
//     <a href="/p?q={{.Q}}">{{template "card" .}}<!-- x -->
//
//   Plan{name "page", tree, nodes[...]}:
//     Text "<a href=\"/p?q="   : as parsed
//     Action {{.Q}}            : keep 1 command, chain {UrlEscape, AttrValue}
//     Text "\">"               : as parsed
//     Template "card"          : callee "card" (called in element text)
//     Text "<!-- x -->"        : rewritten to ""
//
// A {{template}} called from another context calls a copy named after it,
// e.g. "card$htmltemplate_stateAttr_delimDoubleQuote", with its own Plan
// (the copy's errors and execution errors carry that name, as Go's do).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tmpl/html/escapers.hpp"
#include "tmpl/syntax.hpp"

namespace tmpl::html {

struct NodePlan {
    // Action nodes. The pipeline's first `keep` commands run as parsed; then
    // the chain applies in order, its first step to the pipeline's value(s).
    // When keep is one less than the pipeline's commands, the last command
    // was the predefined html or urlquery: it is in the chain as FnHtml or
    // FnUrlquery, and that command's own arguments (followed by the piped
    // value, if any) are the first step's arguments.
    std::vector<Escaper> chain;
    std::uint32_t keep = 0;
    // Text nodes: when rewritten, write `text` instead of the parsed bytes.
    bool rewritten = false;
    std::string text;
    // Template nodes: the name of the template (copy) to call.
    std::string callee;
};

struct Plan {
    std::string name;          // the name it runs under (and errors name)
    const Tree* tree = nullptr;
    std::vector<NodePlan> nodes;  // indexed by NodeId; sized tree->nodes.size()
};

}  // namespace tmpl::html

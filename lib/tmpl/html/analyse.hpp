// tmpl/html/analyse.hpp: the escaping analysis — from an entry template,
// follow every path of output with the context automaton (context.hpp) and
// decide what each action, text and {{template}} call becomes (plan.hpp).
//
//     auto a = tmpl::html::analyse("page.gohtml",
//                                  [&](std::string_view n) { return set.lookup(n); });
//     if (!a.error.empty()) fail(a.error);   // every execution fails with it
//     for (const Plan& p : a.plans) compile(p);  // the entry's plan is first
//
// The walk starts in element text. Branches of if/with/range must end in
// one context (they may differ in the URL part or the JS slash reading, or
// by an action's nudge); a range body is walked a second time from where the
// first walk ended and must end there again, and each break and continue of
// either walk must agree with it (each continue too: the reference engine
// checks only a body's last one, which lets the next pass print, escaped
// for element text, into the script an earlier one left open). Each
// template called from a context is escaped once for it, as a copy named
// NAME + copy_suffix(context); every call of a copy, the first or a later
// one, continues from where the copy ends (the reference engine takes later
// calls to end where it assumed they start, which escapes the output after
// them for the wrong context). A template that calls itself is walked
// assuming such calls end where they start, and once more from the end of
// that walk when it ends elsewhere; a copy whose walk fails is walked once
// more from its failure too (its breaks and continues amend the failure
// again, as in the reference engine's texts; past a bound on the walking
// done, so that failing copies calling each other stay linear, it is not).
// The copies escaped while
// walking a copy that fails, or in a range body's second walk, are dropped
// with that walk, so a later call walks them anew; nor do that walk's calls
// back into a copy being walked count as recursion. The entry must end in
// element text.
// An error context flows on through the rest of the walk (a call of a
// missing template replaces it), so the error reported is the reference
// engine's. A template that fails is walked once more as the reference
// engine reads it (a later call of a copy walked once ending where it
// starts, only a body's last continue joined): when that walk fails too,
// its error is the one reported, since the reference engine refuses the
// template as well and names that fault first.
//
// Errors are the reference engine's texts, e.g.
//     "html/template:page.gohtml:3:14: {{if}} branches end in different contexts: {...}, {...}"
//     "html/template:page.gohtml: ends in a non-text context: {stateJS ...}"
//     "html/template:page.gohtml:1:2: predefined escaper \"html\" disallowed in template"
//     "html/template:page.gohtml:1:11: no such template \"nope\""
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/html/plan.hpp"
#include "tmpl/syntax.hpp"

namespace tmpl::html {

using TreeLookup = std::function<const Tree*(std::string_view name)>;

struct Analysis {
    std::vector<Plan> plans;   // the entry's first, then each copy it calls
    std::string error;         // non-empty: the entry cannot be escaped
};

Analysis analyse(std::string_view entry, const TreeLookup& lookup);

}  // namespace tmpl::html

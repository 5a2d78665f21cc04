// tmpl/program.hpp: compiled templates and the loop that runs them.
//
// compile() turns one parse tree (plus, for HTML templates, what the escaping
// analysis decided for it) into a Program: a flat list of instructions —
// literal text runs, actions (a pipeline to evaluate and print through an
// escaper chain), conditional jumps for if/with, loops for range with
// break/continue, and template calls — with every variable resolved to a
// frame slot and every function name resolved to its table entry.
// render_program() executes a Program with dot = data; a Program is
// immutable and may run on any number of threads at once.
//
//   tmpl::Env env{&funcs, resolve, ctx};
//   auto prog = tmpl::compile(tree, nullptr, env);        // text template (or &plan)
//   std::string out;
//   std::string err = tmpl::render_program(*prog, data, out, env);  // "" or Go's text
//
// Errors: render_program returns its error as text, "" on success, and
// throws none of its own; compile() cannot fail (the tree parsed). The
// texts at run time are Go's:
//   "template: NAME:LINE:COL: executing \"NAME\" at <NODE>: reason"
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tmpl/value.hpp"
#include "tmpl/html/plan.hpp"
#include "tmpl/syntax.hpp"

namespace tmpl {

using FuncMap = std::map<std::string, Function, std::less<>>;

class Program;
struct ProgramDeleter {
    void operator()(Program* p) const;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// How a program finds functions and the programs it calls.
struct Env {
    const FuncMap* funcs = nullptr;
    // The program of the named template, or nullptr when there is none (the
    // executor then fails the call with Go's "template \"NAME\" not defined").
    const Program* (*resolve)(const void* ctx, std::string_view name) = nullptr;
    const void* ctx = nullptr;
};

// plan: for an HTML template, the escaping analysis's decisions for this
// tree (escaper chains, rewritten text, callees); the program runs under
// plan->name. Without a plan the tree runs as a text template.
ProgramPtr compile(const Tree& tree, const html::Plan* plan, const Env& env);

// Runs p with dot = data, appending to out (which on failure holds what was
// written before it).
[[nodiscard]] std::string render_program(const Program& p, const Value& data, std::string& out, const Env& env);

// The tree a program was compiled from.
const Tree& program_tree(const Program& p);

}  // namespace tmpl

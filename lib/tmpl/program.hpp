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
//   std::string out, err;
//   if (!tmpl::render_program(*prog, data, out, &err, env)) ...   // Go's error text
//
// Errors at run time are Go's texts:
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
    // The program of the named template, or nullptr when there is none; an
    // error text for the call may be set in *err (e.g. a failed escaping)
    // unless err is nullptr (the executor asks again for the text when the
    // call fails).
    const Program* (*resolve)(const void* ctx, std::string_view name, std::string* err) = nullptr;
    const void* ctx = nullptr;
};

// plan: for an HTML template, the escaping analysis's decisions for this
// tree (escaper chains, rewritten text, callees); the program runs under
// plan->name. Without a plan the tree runs as a text template.
ProgramPtr compile(const Tree& tree, const html::Plan* plan, const Env& env);

bool render_program(const Program& p, const Value& data, std::string& out, std::string* err, const Env& env);

// The tree a program was compiled from.
const Tree& program_tree(const Program& p);

}  // namespace tmpl

// tmpl/code.hpp: the instructions of a compiled program, shared by the
// compiler (compile.cpp) and the loop that runs them (exec.cpp). A Program is
// a flat list of instructions over the parse tree it was compiled from, with
// tables keyed by NodeId for what the compiler resolved (variable slots,
// functions); nothing in it changes once compiled except the per-name caches
// of record fields, which are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/builtins.hpp"
#include "tmpl/format.hpp"
#include "tmpl/program.hpp"

namespace tmpl::code {

enum class Op : std::uint8_t {
    Text, Action, PrintOperand, If, With, IfOperand, WithOperand, EndWith, Range, RangeNext, Break, Continue, Call, Jump
};

// Jump targets: If, With, IfOperand, WithOperand: a is the else list (or
// past the node); Jump: a; Range: a is its RangeNext (the end of the body,
// the else list follows it), b past the else list.
struct Instr {
    Op op;
    NodeId node = kNoNode;          // the pipeline (or the Template node for Call)
    std::uint32_t a = 0, b = 0;     // jump targets
    std::int32_t slot = -1;         // With: where dot is saved
    NodeId operand = kNoNode;       // PrintOperand, IfOperand, WithOperand: the pipeline's one operand
    const html::NodePlan* chain = nullptr;  // Action: escaping (HTML templates)
    html::ChainFn run = nullptr;            // Action: the function that applies chain
    std::string_view text;          // Text; Call: the callee
    // Its pipeline nests parenthesized pipelines more than kEvalDepth deep:
    // evaluated in steps (exec.cpp, run_deep).
    bool deep = false;
};

// How deep parenthesized pipelines are evaluated by the executor's own
// recursion; a deeper one is evaluated in steps of this depth, innermost
// first as the evaluation reaches it (exec.cpp, run_deep).
inline constexpr std::uint32_t kEvalDepth = 128;

inline Instr instr(Op op) {
    Instr i;
    i.op = op;
    return i;
}

// An operand compiled ahead (per node of the tree): what the run loop reads
// instead of the node. Nodes whose evaluation can fail in ways of their own
// (nil, an unsigned literal that overflows int, a variable that is not
// defined, chains, calls, pipelines) stay Tree and are walked.
enum class OperandKind : std::uint8_t {
    Tree,      // walk the node
    Dot,       // .
    Path,      // .A.B (from dot, slot -1) or $x.A.B / $x (from a slot)
    Constant,  // a string, bool or number literal: value
};

struct Operand {
    OperandKind kind = OperandKind::Tree;
    std::int32_t slot = -1;       // Path: the variable's slot, -1 for dot
    std::uint32_t first = 0;      // Path: first field name (index into Tree::words)
    std::uint32_t count = 0;      // Path: how many field names follow
    Value value;                  // Constant
};

// How an Identifier resolved.
struct Callee {
    const Function* fn = nullptr;
    const Builtin* builtin = nullptr;
    // printf called with a constant format: the format read once (owned by
    // Program::formats).
    const PreparedFormat* format = nullptr;
};

// How deep {{template}} calls may nest: a template at depth kMaxDepth (the
// entry is at 0) fails when it calls another, with the error
// "exceeded maximum template depth (100000)", as the reference engine does.
// Calls are frames on the executor's own stack, not the thread's.
inline constexpr int kMaxDepth = 100000;

}  // namespace tmpl::code

namespace tmpl {

class Program {
public:
    const Tree* tree = nullptr;
    std::vector<code::Instr> code;
    std::vector<std::int32_t> slot_of;         // per node: Variable's slot; Pipeline: first decl slot
    std::vector<code::Callee> callee_of;             // per node: Identifier's function
    std::vector<code::Operand> operand_of;     // per node: the operand compiled ahead
    std::vector<PreparedFormatPtr> formats;    // behind Callee::format
    std::int32_t nslots = 1;
    std::string name;                          // the name errors give
    std::vector<html::NodePlan> plan;          // owned copy (instructions point into it)
    // Per entry of tree->words: the record field that name found last.
    mutable std::unique_ptr<std::atomic<const tmpl::FieldDesc*>[]> field_cache;
    // Per entry of tree->words: where that name was found last in a map
    // that remembers positions (MapOps::lookup_near).
    mutable std::unique_ptr<std::atomic<std::uint32_t>[]> key_hint;
};

}  // namespace tmpl

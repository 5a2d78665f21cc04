// tmpl/compile.cpp: the compiler from a parse tree (and, for HTML templates,
// the escaping analysis's plan) to a flat Program (code.hpp): text runs,
// actions, jumps for if/with, range loops, template calls; every variable
// resolved to a frame slot and every function name to its table entry.
#include <algorithm>

#include "tmpl/code.hpp"

namespace tmpl {

using namespace code;

const Tree& program_tree(const Program& p) { return *p.tree; }

namespace {

// A compile-time variable: its name and frame slot.
struct Var {
    std::string_view name;
    std::int32_t slot;
};

// ---- compiling --------------------------------------------------------------

class Compiler {
public:
    // The side tables get one entry per node before anything is compiled, so any NodeId can index
    // them; -1 means no slot. "$" takes slot 0, which is why nslots starts at 1 and run_program
    // writes the data there.
    Compiler(Program& p, const Env& env) : p_(p), t_(*p.tree), env_(env) {
        p_.slot_of.assign(t_.nodes.size(), -1);
        p_.callee_of.assign(t_.nodes.size(), Callee{});
        p_.operand_of.assign(t_.nodes.size(), Operand{});
        vars_.push_back({"$", 0});
    }

private:
    // Index of the next instruction to be appended, so it serves as the target of a jump past
    // everything emitted so far.
    std::uint32_t here() const { return static_cast<std::uint32_t>(p_.code.size()); }
    std::uint32_t append_instr(Instr i) { p_.code.push_back(i); return here() - 1; }
    // Slots are not reused when a scope ends: nslots only grows, and it is the size of the frame
    // that run_program reserves.
    std::int32_t new_slot() { return p_.nslots++; }

    // Searches backwards so that an inner declaration shadows an outer one of the same name; -1
    // when there is none.
    std::int32_t find_var(std::string_view name) const {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->name == name) return it->slot;
        return -1;
    }

    // The operand as the run loop reads it, where nothing about it is left
    // to decide but the data.
    Operand compiled_operand(NodeId id) const {
        const Node& n = t_.at(id);
        Operand o;
        switch (n.kind) {
            case NodeKind::Dot: o.kind = OperandKind::Dot; break;
            case NodeKind::Field:
                o.kind = OperandKind::Path;
                o.first = n.words_first;
                o.count = n.words_count;
                break;
            case NodeKind::Variable:
                if (p_.slot_of[id] < 0) break;  // undefined: the walk reports it
                o.kind = OperandKind::Path;
                o.slot = p_.slot_of[id];
                o.first = n.words_first + 1;
                o.count = n.words_count - 1;
                break;
            case NodeKind::Bool:
                o.kind = OperandKind::Constant;
                o.value = make_bool(n.flags & kTrue);
                break;
            case NodeKind::String:
                o.kind = OperandKind::Constant;
                o.value = make_string(n.text);
                break;
            case NodeKind::Number: {
                const Number& num = t_.numbers[n.extra];
                o.kind = OperandKind::Constant;
                if (num.is_complex) o.value = make_ref(complex128_type(), &num.re);
                else if (num.float_form && num.is_float) o.value = make_float(num.f);
                else if (num.is_int) o.value = make_int(num.i);
                else if (num.is_uint) o.kind = OperandKind::Tree;  // overflows int: the walk reports it
                else o.value = make_float(num.f);
                break;
            }
            default: break;
        }
        return o;
    }

    // An operand that is not a pipeline: its variable's slot, its function,
    // or its compiled form.
    void resolve_leaf(NodeId id) {
        const Node& n = t_.at(id);
        switch (n.kind) {
            case NodeKind::Variable:
                p_.slot_of[id] = find_var(t_.names(n)[0]);
                p_.operand_of[id] = compiled_operand(id);
                return;
            case NodeKind::Identifier: {
                Callee c;
                if (env_.funcs) {
                    auto it = env_.funcs->find(n.text);
                    if (it != env_.funcs->end()) c.fn = &it->second;
                }
                if (!c.fn) c.builtin = find_builtin(n.text);
                p_.callee_of[id] = c;
                return;
            }
            default: p_.operand_of[id] = compiled_operand(id); return;
        }
    }

    // A command calling the built-in printf with a constant format: the
    // format is read here, once.
    void prepare_printf(NodeId cmd_id) {
        auto args = t_.kids(t_.at(cmd_id));
        if (args.size() < 2 || t_.at(args[0]).kind != NodeKind::Identifier) return;
        // Relies on the command's operands being resolved already. A printf from the set's own
        // functions has no builtin here and is left alone.
        Callee& c = p_.callee_of[args[0]];
        if (!c.builtin || c.builtin->id != BuiltinId::Printf || t_.at(args[1]).kind != NodeKind::String) return;
        PreparedFormatPtr f = prepare_format(t_.at(args[1]).text);
        // With no prepared format, call_function evaluates the format argument on each call like
        // any other.
        if (!f) return;
        c.format = f.get();
        p_.formats.push_back(std::move(f));
    }

    // The one operand of a pipeline of one command with no declarations,
    // when it is compiled ahead; else kNoNode.
    NodeId single_operand(NodeId pipe_id) const {
        const Node& pipe = t_.at(pipe_id);
        // A pipeline that declares or assigns must go through the general path, which stores the
        // variables.
        if (pipe.words_count != 0 || pipe.kids_count != 1) return kNoNode;
        const Node& cmd = t_.at(t_.kids(pipe)[0]);
        if (cmd.kids_count != 1) return kNoNode;
        NodeId o = t_.kids(cmd)[0];
        return p_.operand_of[o].kind == OperandKind::Tree ? kNoNode : o;
    }

    // Resolves the pipeline's operands left to right, a parenthesized
    // pipeline's before the operands after it, then declares its variables
    // (they are visible after the pipeline, as Go scopes them at run time).
    // The nesting is kept on a stack of its own: an entry is an operand to
    // resolve, or a pipeline whose operands are all resolved.
    // Returns whether the pipeline nests pipelines more than kEvalDepth
    // deep.
    bool resolve_pipeline(NodeId root) {
        struct Work {
            NodeId id;
            bool ended;           // a pipeline whose operands are resolved
            std::uint32_t depth;  // pipelines around it
        };
        std::vector<Work> work{{root, false, 0}};
        std::vector<NodeId> operands;
        std::uint32_t deepest = 0;
        while (!work.empty()) {
            const Work w = work.back();
            work.pop_back();
            if (w.ended) {
                end_pipeline(w.id);
                continue;
            }
            const Node& n = t_.at(w.id);
            if (n.kind == NodeKind::Chain) {
                work.push_back({n.a, false, w.depth});
            } else if (n.kind == NodeKind::Pipeline) {
                deepest = std::max(deepest, w.depth);
                work.push_back({w.id, true, w.depth});
                operands.clear();
                for (NodeId c : t_.kids(n))
                    for (NodeId a : t_.kids(t_.at(c))) operands.push_back(a);
                for (auto it = operands.rbegin(); it != operands.rend(); ++it) work.push_back({*it, false, w.depth + 1});
            } else {
                resolve_leaf(w.id);
            }
        }
        return deepest > kEvalDepth;
    }

    // A pipeline whose operands are resolved: printf formats read, its
    // variables declared.
    void end_pipeline(NodeId id) {
        const Node& n = t_.at(id);
        for (NodeId c : t_.kids(n)) prepare_printf(c);
        auto decl = t_.names(n);
        if (decl.empty()) return;
        if (n.flags & kAssign) {
            // Assignment: each name refers to an existing slot (or none).
            // Consecutive slots are not guaranteed, so record them apart.
            const auto first = static_cast<std::int32_t>(assigned_.size());
            for (auto d : decl) assigned_.push_back(find_var(d));
            p_.slot_of[id] = -2 - first;
        } else {
            p_.slot_of[id] = p_.nslots;
            for (auto d : decl) vars_.push_back({d, new_slot()});
        }
    }

public:
    // What is left to do after a list of an if, with or range has been
    // compiled: close the node's part that the list was, then (for the
    // body) compile its else list.
    enum class After : std::uint8_t { List, Item, Body, Else, RangeBody, RangeElse };
    struct Step {
        After what;
        NodeId id;               // List: the list; otherwise the node
        std::uint32_t at = 0;    // the node's instruction (Else: its Jump)
        std::size_t scope = 0;   // variables declared before the node
    };

    // Compiles the items of list root in order. The nesting of if, with and
    // range is kept on a stack of steps, not the thread's.
    void compile_list(NodeId root) {
        std::vector<Step> steps{{After::List, root}};
        while (!steps.empty()) {
            const Step s = steps.back();
            steps.pop_back();
            if (s.id == kNoNode) continue;
            const Node& n = t_.at(s.id);
            switch (s.what) {
                case After::List: {
                    auto kids = t_.kids(n);
                    for (auto it = kids.rbegin(); it != kids.rend(); ++it) steps.push_back({After::Item, *it});
                    break;
                }
                case After::Item: compile_item(s.id, steps); break;
                case After::Body:  // the end of an if or with body
                    if (n.kind == NodeKind::With) {
                        Instr e = instr(Op::EndWith);
                        e.slot = p_.code[s.at].slot;
                        append_instr(e);
                    }
                    if (n.c != kNoNode) {
                        std::uint32_t jump = append_instr(instr(Op::Jump));
                        p_.code[s.at].a = here();
                        steps.push_back({After::Else, s.id, jump, s.scope});
                        steps.push_back({After::List, n.c});
                    } else {
                        p_.code[s.at].a = here();
                        vars_.resize(s.scope);
                    }
                    break;
                case After::Else:
                    p_.code[s.at].a = here();
                    vars_.resize(s.scope);
                    break;
                case After::RangeBody:
                    p_.code[s.at].a = append_instr(instr(Op::RangeNext));
                    steps.push_back({After::RangeElse, s.id, s.at, s.scope});
                    steps.push_back({After::List, n.c});
                    break;
                case After::RangeElse:
                    p_.code[s.at].b = here();
                    vars_.resize(s.scope);
                    break;
            }
        }
    }

private:
    // One item of a list; an if, with or range pushes its lists.
    void compile_item(NodeId id, std::vector<Step>& steps) {
        const Node& n = t_.at(id);
        switch (n.kind) {
            case NodeKind::Text: {
                Instr i = instr(Op::Text);
                i.node = id;
                i.text = n.text;
                if (!p_.plan.empty() && p_.plan[id].rewritten) i.text = p_.plan[id].text;
                if (!i.text.empty()) append_instr(i);
                return;
            }
            case NodeKind::Action: {
                const bool deep = resolve_pipeline(n.a);
                Instr i = instr(Op::Action);
                i.node = n.a;
                i.deep = deep;
                if (!p_.plan.empty()) {
                    i.chain = &p_.plan[id];
                    if (!i.chain->chain.empty()) i.run = html::resolve_chain(i.chain->chain);
                }
                // {{.A.B}}, {{$x.A}}, {{.}} or a literal printed through
                // escapers: the operand compiled ahead, no pipeline machinery.
                if (i.chain && !i.chain->chain.empty() && i.chain->keep >= 1) {
                    NodeId opnd = single_operand(n.a);
                    if (opnd != kNoNode) {
                        i.op = Op::PrintOperand;
                        i.operand = opnd;
                    }
                }
                append_instr(i);
                return;
            }
            case NodeKind::If:
            case NodeKind::With: {
                std::size_t scope = vars_.size();
                const bool deep = resolve_pipeline(n.a);
                Instr i = instr(n.kind == NodeKind::If ? Op::If : Op::With);
                i.node = n.a;
                i.deep = deep;
                i.operand = single_operand(n.a);
                if (i.operand != kNoNode) i.op = n.kind == NodeKind::If ? Op::IfOperand : Op::WithOperand;
                if (n.kind == NodeKind::With) i.slot = new_slot();
                std::uint32_t at = append_instr(i);
                steps.push_back({After::Body, id, at, scope});
                steps.push_back({After::List, n.b});
                return;
            }
            case NodeKind::Range: {
                std::size_t scope = vars_.size();
                const bool deep = resolve_pipeline(n.a);
                Instr i = instr(Op::Range);
                i.node = n.a;
                i.deep = deep;
                std::uint32_t at = append_instr(i);
                steps.push_back({After::RangeBody, id, at, scope});
                steps.push_back({After::List, n.b});
                return;
            }
            case NodeKind::Break: append_instr(instr(Op::Break)); return;
            case NodeKind::Continue: append_instr(instr(Op::Continue)); return;
            case NodeKind::Template: {
                const bool deep = n.a != kNoNode && resolve_pipeline(n.a);
                Instr i = instr(Op::Call);
                i.node = id;
                i.deep = deep;
                i.text = n.text;
                if (!p_.plan.empty() && !p_.plan[id].callee.empty()) i.text = p_.plan[id].callee;
                append_instr(i);
                return;
            }
            default: return;
        }
    }

    Program& p_;
    const Tree& t_;
    const Env& env_;
    std::vector<Var> vars_;
    std::vector<std::int32_t> assigned_;

public:
    std::vector<std::int32_t> take_assigned() { return std::move(assigned_); }
};



}  // namespace

void ProgramDeleter::operator()(Program* p) const { delete p; }

ProgramPtr compile(const Tree& tree, const html::Plan* plan, const Env& env) {
    ProgramPtr p(new Program);
    // The tree is borrowed, and instructions and operands refer into it, so it must outlive the
    // program unchanged.
    p->tree = &tree;
    p->name = plan ? plan->name : tree.name;
    if (plan) {
        p->plan = plan->nodes;
        // Makes every NodeId a valid index, and must precede compile_list, which keeps pointers to
        // the elements.
        p->plan.resize(tree.nodes.size());
    }
    // One entry more than there are words: a bare $x that is the last word has first equal to
    // words.size(), and path_value still takes the address of that entry.
    p->field_cache.reset(new std::atomic<const tmpl::FieldDesc*>[tree.words.size() + 1]);
    p->key_hint.reset(new std::atomic<std::uint32_t>[tree.words.size() + 1]);
    for (std::size_t i = 0; i <= tree.words.size(); ++i) {
        p->field_cache[i].store(nullptr);
        p->key_hint[i].store(0);
    }
    Compiler c(*p, env);
    c.compile_list(tree.root);
    auto assigned = c.take_assigned();
    // Assignment slots are stored as extra entries at the end of slot_of.
    std::int32_t base = static_cast<std::int32_t>(p->slot_of.size());
    // Shifts each assignment index past the per-node entries. With 10 nodes, index 3 is stored as
    // -5 and becomes -15, which the executor decodes as -2 + 15 = 13, where the insert below puts
    // it.
    for (auto& s : p->slot_of)
        if (s <= -2) s = -2 - (base + (-2 - s));
    p->slot_of.insert(p->slot_of.end(), assigned.begin(), assigned.end());
    return p;
}

}  // namespace tmpl

// tmpl/exec.cpp: the interpreter loop that runs a compiled Program
// (code.hpp, see program.hpp). Variables live in frame slots fixed at compile
// time; template calls are frames and ranges are loops on stacks of the
// executor's own, stepped by one loop over the instructions. What an
// execution needs (those stacks, kept texts, escaper buffers) is held per
// thread and reused, so that a render allocates nothing once the buffers
// have grown.
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "goquote/quote.hpp"
#include "tmpl/code.hpp"
#include "tmpl/format.hpp"

namespace tmpl {

namespace exec {

// One running template: its program, where it is, its variables (a run of
// the slot stack from base on; slots points at it while the frame is on
// top) and its dot.
struct Frame {
    const Program* p;
    const Tree* t;
    Value* slots;
    std::size_t base;
    Value dot;
    std::uint32_t pc = 0;
    NodeId cur = kNoNode;
    int depth = 0;
};

// A range being run: what it ranges over (a list read element by element,
// or a map's entries copied to the entry stack from first on when the
// range began), the next element's index, and where the loop goes.
struct Loop {
    Value list;
    bool map = false;
    std::size_t first = 0, i = 0, n = 0;
    std::int32_t s_key = -1, s_elem = -1;
    Value saved_dot;
    std::uint32_t body = 0, next = 0, end = 0;  // body start, RangeNext, after the else list
};

struct Entry {
    std::string_view key;
    Value elem;
};

// A pipeline's or command's value kept while a deep instruction is
// evaluated in steps, with the node its evaluation ended on (errors after
// it name that node).
struct Kept {
    Value v;
    NodeId cur;
};

}  // namespace exec

// The executor's state, as functions see it through CallContext. One per
// thread, reused by each execution on it (a nested execution, from inside a
// function, gets one of its own).
struct ExecState {
    // The executor's stacks: running templates, their variables, the ranges
    // being run and the map entries they range over. Kept between
    // executions, so that a render allocates nothing once they have grown.
    std::vector<exec::Frame> frames;
    std::vector<Value> slots;
    std::vector<exec::Loop> loops;
    std::vector<exec::Entry> entries;
    // A deep instruction's kept values, and the pipelines waiting to be
    // evaluated (innermost last).
    std::unordered_map<NodeId, exec::Kept> kept;
    std::vector<NodeId> pending;

    // Texts that live until the execution ends: blocks that never move,
    // rewound (not freed) when the execution ends.
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    std::vector<Block> blocks;
    std::size_t block = 0, used = 0;   // the block being filled, bytes used in it
    std::string scratch;
    // The steps of an escaper chain, and the text of a printing function
    // whose result an escaper chain takes.
    std::string buf_a, buf_b, emitted;
    bool busy = false;

    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        while (block < blocks.size() && used + s.size() > blocks[block].size) {
            ++block;
            used = 0;
        }
        if (block == blocks.size()) {
            std::size_t size = std::max<std::size_t>(s.size(), blocks.empty() ? 4096 : 2 * blocks.back().size);
            blocks.push_back({std::make_unique<char[]>(size), size});
        }
        char* at = blocks[block].bytes.get() + used;
        std::memcpy(at, s.data(), s.size());
        used += s.size();
        return {at, s.size()};
    }

    // Rewinds the kept texts; a thread keeps at most about 1 MiB of them.
    void end_execution() {
        std::size_t total = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            total += blocks[i].size;
            if (total > (std::size_t(1) << 20)) {
                blocks.resize(i);
                break;
            }
        }
        block = used = 0;
        busy = false;
    }
};

std::string_view CallContext::keep(std::string_view s) { return state->keep(s); }

std::string& CallContext::scratch() {
    state->scratch.clear();
    return state->scratch;
}

}  // namespace tmpl

namespace tmpl {

namespace {


// A function's failure (CallContext::fail), caught by the caller.
struct CallFailure {
    std::string text;
};

// An execution error, already worded.
struct ExecFailure {
    std::string text;
};

// A deep instruction's evaluation reached pipeline node, kEvalDepth inside
// the pipeline being evaluated (run_deep).
struct TooDeep {
    NodeId node;
};

}  // namespace

using namespace code;

// ---- running ----------------------------------------------------------------

namespace {

// Room for a call's arguments without clearing it first: values are
// trivially copyable, so the bytes take the values written into them.
struct ArgBuffer {
    static constexpr std::size_t kInline = 8;
    alignas(Value) unsigned char raw[kInline * sizeof(Value)];
    std::vector<Value> more;
    Value* values(std::size_t n) {
        if (n <= kInline) return reinterpret_cast<Value*>(raw);
        more.resize(n);
        return more.data();
    }
};

using exec::Frame;
using exec::Loop;

// A nil handed on through a pipe arrives as the invalid value, as Go's
// reflection hands it on.
Value piped(Value v) {
    if (v.holds_nil()) v.meta &= ~Value::kNilIface;
    return v;
}

Value strip_iface(Value v) {
    v.meta &= ~Value::kIface;
    return v;
}

// A missing value held in an interface {} parameter: a nil.
Value held_nil(Value v) {
    if (v.holds_nil()) v.meta |= Value::kNilIface;
    return v;
}

std::string_view value_type_name(const Value& v) { return type_name(v); }


class Runner {
public:
    Runner(std::string& out, const Env& env, ExecState& state)
        : out_(out), env_(env), state_(state), buf_a_(state.buf_a), buf_b_(state.buf_b),
          json_object_(tmpl::json_object_type()) {
        cx_.state = &state_;
    }

    // Runs p with dot: one loop over the instructions of the template on
    // top of the frame stack; a {{template}} call pushes a frame, the end of
    // a program pops one, a range pushes a loop that its RangeNext, break
    // and continue instructions step or pop. Nothing recurses, so calls and
    // ranges nest as deep as the data and the depth limit let them.
    void run(const Program& p, const Value& dot) {
        state_.frames.clear();
        state_.slots.clear();
        state_.loops.clear();
        state_.entries.clear();
        state_.kept.clear();
        push_frame(p, dot, 0);
        for (;;) {
            Frame& f = state_.frames.back();
            if (!run_frame(f)) continue;  // a call pushed a frame
            state_.slots.resize(f.base);
            state_.frames.pop_back();
            if (state_.frames.empty()) return;
            Frame& caller = state_.frames.back();
            caller.slots = state_.slots.data() + caller.base;
        }
    }

private:
    void push_frame(const Program& p, const Value& dot, int depth) {
        const std::size_t base = state_.slots.size();
        state_.slots.resize(base + static_cast<std::size_t>(p.nslots));
        Frame f{&p, p.tree, state_.slots.data() + base, base, dot};
        f.depth = depth;
        f.slots[0] = dot;
        state_.frames.push_back(f);
    }

    [[noreturn]] void fail(const Frame& f, std::string msg, std::string_view node_text = {}) {
        std::string text = "template: ";
        NodeId at = f.cur;
        if (at != kNoNode) {
            text += f.t->location(f.t->at(at).pos);
            text += ": executing \"" + f.p->name + "\" at <";
            if (node_text.empty()) print_node(text, *f.t, at);
            else text += node_text;
            text += ">: ";
        } else {
            text += f.t->parse_name + ": executing \"" + f.p->name + "\": ";
        }
        text += msg;
        throw ExecFailure{std::move(text)};
    }

    // Runs f's instructions from f.pc: true when its program ended, false
    // when a {{template}} call pushed a frame (f.pc is then the instruction
    // after the call, and f may have moved).
    bool run_frame(Frame& f) {
        const auto& code = f.p->code;
        const auto end = static_cast<std::uint32_t>(code.size());
        std::uint32_t pc = f.pc;
        while (pc < end) {
            const Instr& in = code[pc];
            if (in.deep) {
                bool called = false;
                pc = run_deep(f, pc, in, called);
                if (called) return false;
                continue;
            }
            switch (in.op) {
                case Op::Text:
                    out_.append(in.text);
                    ++pc;
                    break;
                case Op::Action:
                    print_action(f, in);
                    ++pc;
                    break;
                case Op::PrintOperand:
                    print_operand(f, in);
                    ++pc;
                    break;
                case Op::If:
                case Op::With: pc = branch(f, pc, in); break;
                case Op::IfOperand: pc = operand_true(f, in) ? pc + 1 : in.a; break;
                case Op::WithOperand: pc = enter_with(f, in) ? pc + 1 : in.a; break;
                case Op::EndWith:
                    f.dot = f.slots[in.slot];
                    ++pc;
                    break;
                case Op::Range: pc = begin_range(f, pc, in); break;
                case Op::RangeNext: pc = next_element(f); break;
                case Op::Break: pc = leave_range(f); break;
                case Op::Continue: pc = state_.loops.back().next; break;
                case Op::Jump: pc = in.a; break;
                case Op::Call:
                    f.pc = pc + 1;
                    call_template(f, in);
                    return false;
            }
        }
        return true;
    }

    // An If or With instruction: enters its body when the pipeline is
    // true (With: with it as dot, the old dot saved in the instruction's
    // slot), else goes to in.a. Returns the next pc.
    std::uint32_t branch(Frame& f, std::uint32_t pc, const Instr& in) {
        Value v = value_of_pipeline(f, in.node, true);
        if (!tmpl::truthy(v)) return in.a;
        if (in.op == Op::With) {
            f.slots[in.slot] = f.dot;
            f.dot = v;
        }
        return pc + 1;
    }

    // An instruction whose pipeline nests deeper than kEvalDepth. Pipelines
    // and commands keep their values as they end (kept), and a pipeline
    // reached deeper than kEvalDepth stops the evaluation (TooDeep); that
    // pipeline is then evaluated on its own (settle), and the instruction
    // once more, which takes what was kept instead of evaluating it again.
    // So every node is evaluated once and in the order it would be, and
    // the thread's stack holds at most kEvalDepth pipelines at a time.
    // Sets called when a {{template}} call pushed a frame (f may have moved
    // then). Returns the next pc.
    std::uint32_t run_deep(Frame& f, std::uint32_t pc, const Instr& in, bool& called) {
        deep_ = true;
        std::uint32_t next = pc + 1;
        for (;;) {
            try {
                switch (in.op) {
                    case Op::Action: print_action(f, in); break;
                    case Op::If:
                    case Op::With: next = branch(f, pc, in); break;
                    case Op::Range: next = begin_range(f, pc, in); break;
                    case Op::Call:
                        f.pc = pc + 1;
                        call_template(f, in);
                        called = true;
                        break;
                    default: break;
                }
                break;
            } catch (const TooDeep& d) {
                settle(f, d.node);
            }
        }
        deep_ = false;
        state_.kept.clear();
        return next;
    }

    // Evaluates pipeline id, which a deep evaluation stopped at, and keeps
    // its value; a pipeline deeper still that stops it in turn is evaluated
    // first (pending holds them, innermost last).
    void settle(Frame& f, NodeId id) {
        auto& pending = state_.pending;
        pending.assign(1, id);
        while (!pending.empty()) {
            try {
                value_of_pipeline(f, pending.back(), false);  // kept as it ends
                pending.pop_back();
            } catch (const TooDeep& d) {
                pending.push_back(d.node);
            }
        }
    }

    // A deep instruction's pipeline or command: its kept value, else
    // evaluated (by steps) and kept; a pipeline more than kEvalDepth inside
    // the one being evaluated stops the evaluation.
    template <class Steps>
    Value kept_or(Frame& f, NodeId id, bool pipeline, Steps&& steps) {
        auto& kept = state_.kept;
        if (auto it = kept.find(id); it != kept.end()) {
            f.cur = it->second.cur;
            return it->second.v;
        }
        if (pipeline && eval_depth_ >= kEvalDepth) throw TooDeep{id};
        struct Level {
            std::uint32_t& d;
            bool on;
            ~Level() { d -= on; }
        } level{eval_depth_, pipeline};
        eval_depth_ += pipeline;
        Value v = steps();
        kept[id] = exec::Kept{v, f.cur};
        return v;
    }

    // begin_range's errors.
    [[noreturn]] void refuse_variable(Frame& f, std::string_view name) {
        fail(f, "undefined variable: " + std::string(name));
    }
    [[noreturn]] void refuse_range(Frame& f, const Value& v) {
        std::string s;
        format_value(s, v);
        fail(f, "range can't iterate over " + s);
    }

    // The operand of an IfOperand instruction is true.
    bool operand_true(Frame& f, const Instr& in) {
        Value v = operand_value(f, in.operand, f.p->operand_of[in.operand]);
        return tmpl::truthy(v);
    }

    // A WithOperand instruction: when its operand is true, it becomes dot
    // (the old dot saved in the instruction's slot).
    bool enter_with(Frame& f, const Instr& in) {
        Value v = operand_value(f, in.operand, f.p->operand_of[in.operand]);
        if (!tmpl::truthy(v)) return false;
        f.slots[in.slot] = f.dot;
        f.dot = strip_iface(v);
        return true;
    }

    // A Range instruction: evaluates what it ranges over and, when that
    // has elements, pushes its loop and enters the body with the first;
    // else goes to the else list (or past the range). Returns the next pc.
    std::uint32_t begin_range(Frame& f, std::uint32_t pc, const Instr& in) {
        const Node& pipe = f.t->at(in.node);
        Value v = value_of_pipeline(f, in.node, false);
        Loop l;
        auto decl = f.t->names(pipe);
        if (!decl.empty()) {
            std::int32_t first = f.p->slot_of[in.node];
            auto slot_at = [&](std::size_t k) -> std::int32_t {
                if (first >= 0) return first + static_cast<std::int32_t>(k);
                if (first <= -2) return f.p->slot_of[static_cast<std::size_t>(-2 - first) + k];
                return -1;
            };
            if (decl.size() == 1) l.s_elem = slot_at(0);
            else { l.s_key = slot_at(0); l.s_elem = slot_at(1); }
            if ((pipe.flags & kAssign) &&
                ((decl.size() == 1 && l.s_elem < 0) || (decl.size() == 2 && (l.s_key < 0 || l.s_elem < 0))))
                refuse_variable(f, l.s_key < 0 && decl.size() == 2 ? decl[0] : decl.back());
        }
        Value r = v;
        if (r.type_kind() == Kind::Pointer) r = tmpl::deref(r);
        switch (r.type_kind()) {
            case Kind::Slice:
                l.list = r;
                l.n = tmpl::slice_len(r);
                break;
            case Kind::Map: {
                // The entries in key order, copied once: the loop then steps
                // through them like a list's elements.
                auto& entries = state_.entries;
                l.map = true;
                l.first = entries.size();
                tmpl::map_each(r, &entries, [](void* p, std::string_view k, const Value& e) {
                    static_cast<std::vector<exec::Entry>*>(p)->push_back({k, e});
                    return true;
                });
                l.n = entries.size() - l.first;
                break;
            }
            case Kind::Nil: break;
            default: refuse_range(f, v);
        }
        if (l.n == 0) {
            if (l.map) state_.entries.resize(l.first);
            return in.a + 1;  // the else list, or past the range
        }
        l.saved_dot = f.dot;
        l.body = pc + 1;
        l.next = in.a;
        l.end = in.b;
        state_.loops.push_back(l);
        enter_element(f, state_.loops.back());
        return l.body;
    }

    // Sets the range's variables and dot to element l.i.
    void enter_element(Frame& f, const Loop& l) {
        Value key, elem;
        if (l.map) {
            const exec::Entry& e = state_.entries[l.first + l.i];
            key = tmpl::make_string(e.key);
            elem = e.elem;
        } else {
            key = tmpl::make_int(static_cast<std::int64_t>(l.i));
            elem = tmpl::slice_at(l.list, l.i);
        }
        if (l.s_key >= 0) f.slots[l.s_key] = strip_iface(key);
        if (l.s_elem >= 0) f.slots[l.s_elem] = strip_iface(elem);
        f.dot = elem;
    }

    // The end of a range body (or a continue that reached it): the next
    // element, or the range's end.
    std::uint32_t next_element(Frame& f) {
        Loop& l = state_.loops.back();
        if (++l.i < l.n) {
            enter_element(f, l);
            return l.body;
        }
        return leave_range(f);
    }

    // Pops the innermost range (its end, or a break): dot is the one before
    // the range again. Returns the pc after the range.
    std::uint32_t leave_range(Frame& f) {
        const Loop& l = state_.loops.back();
        const std::uint32_t end = l.end;
        f.dot = l.saved_dot;
        if (l.map) state_.entries.resize(l.first);
        state_.loops.pop_back();
        return end;
    }

    // A Call instruction: evaluates the call's dot and pushes the callee's
    // frame (the loop in run() then runs it).
    void call_template(Frame& f, const Instr& in) {
        const Node& n = f.t->at(in.node);
        Value dot;
        if (n.a != kNoNode) dot = value_of_pipeline(f, n.a, true);
        const Program* callee = env_.resolve ? env_.resolve(env_.ctx, in.text) : nullptr;
        if (!callee || f.depth >= kMaxDepth) refuse_call(f, in, callee);
        push_frame(*callee, dot, f.depth + 1);  // f is not used after this
    }

    // Why call_template cannot call in.text: no such template (callee is
    // nullptr), or the depth limit.
    [[noreturn]] void refuse_call(Frame& f, const Instr& in, const Program* callee) {
        const Node& n = f.t->at(in.node);
        if (!callee) {
            f.cur = in.node;
            fail(f, "template " + goquote::Quote(in.text) + " not defined");
        }
        // The call is named with the template it calls (an escaped copy's
        // name, in an HTML template).
        std::string call = "{{template " + goquote::Quote(in.text);
        if (n.a != kNoNode) call += " " + node_string(*f.t, n.a);
        call += "}}";
        f.cur = in.node;
        fail(f, "exceeded maximum template depth (100000)", call);
    }

    // ---- printing -----------------------------------------------------------

    void print_action(Frame& f, const Instr& in) {
        const Node& pipe = f.t->at(in.node);
        const html::NodePlan* plan = in.chain;
        if (!plan || plan->chain.empty()) {
            if (!pipe.words_count) {
                // A last command that prints writes its text itself.
                auto cmds = f.t->kids(pipe);
                Value v;
                for (std::size_t i = 0; i < cmds.size(); ++i) {
                    bool last = i + 1 == cmds.size();
                    v = strip_iface(value_of_command(f, cmds[i], i ? &v : nullptr, last ? &out_ : nullptr));
                    if (last && emitted(f, cmds[i])) return;
                }
                if (v.holds_nil() && !v.nil_iface()) out_ += "<no value>";
                else format_value(out_, v);
                return;
            }
            Value v = value_of_pipeline(f, in.node, true);
            if (pipe.words_count) return;
            if (v.holds_nil() && !v.nil_iface()) out_ += "<no value>";
            else format_value(out_, v);
            return;
        }
        auto cmds = f.t->kids(pipe);
        std::size_t keep = std::min<std::size_t>(plan->keep, cmds.size());
        // The first step's arguments: the value of the kept commands, or,
        // when the last command was a predefined escaper, its own arguments
        // followed by that value.
        ArgBuffer buf;
        Value* args = buf.values(1);
        std::size_t argc = 0;
        // The text of a last printing command goes to the escapers from a
        // buffer of the execution. The first command's value is made in v
        // itself, not copied there from a value just returned.
        std::string& text = state_.emitted;
        text.clear();
        const bool has = keep > 0;
        Value v = has ? value_of_command(f, cmds[0], nullptr, keep == 1 ? &text : nullptr) : Value{};
        v.meta &= ~Value::kIface;
        for (std::size_t i = 1; i < keep; ++i) {
            text.clear();
            v = strip_iface(value_of_command(f, cmds[i], &v, i + 1 == keep ? &text : nullptr));
        }
        if (keep < cmds.size()) {
            if (has) {
                // A piped html or urlquery escapes the piped value alone: its
                // own arguments are not used, as in Go.
                args[argc++] = piped(v);
            } else {
                auto own = f.t->kids(f.t->at(cmds[keep])).subspan(1);
                args = buf.values(own.size());
                for (NodeId a : own) {
                    // html and urlquery take interface {} arguments: a
                    // missing value is held as a nil.
                    args[argc++] = held_nil(argument_value(f, a, nullptr));
                }
                // Where the escaper's place is taken by another one and a JS
                // value comes first, the JS value is that of the arguments'
                // text, as the reference engine gives it: <s
                // onclick="{{html 42}}"> holds the string "42".
                if (plan->chain.front() == html::Escaper::JsValue) {
                    std::string& t = state_.emitted;
                    t.clear();
                    builtin_argument_text(t, std::span<const Value>(args, argc), false);
                    args = buf.values(1);
                    args[0] = tmpl::make_string(t);
                    argc = 1;
                }
            }
        } else {
            if (pipe.words_count) assign(f, in.node, v);
            // In place, as in print_operand.
            if (v.holds_nil()) v.meta &= ~Value::kNilIface;
            args = &v;
            argc = 1;
        }
        const html::ChainCall call{plan->chain, buf_a_, buf_b_};
        in.run(args, argc, out_, call);
    }

    // An action that prints one operand compiled ahead ({{.A.B}}, {{$x.A}},
    // {{.}}) through its escapers: no pipeline machinery.
    void print_operand(Frame& f, const Instr& in) {
        const Operand& o = f.p->operand_of[in.operand];
        Value v = o.kind == OperandKind::Path ? path_value(f, in.operand, o) : operand_value(f, in.operand, o);
        v.meta &= ~Value::kIface;
        if (v.holds_nil()) v.meta &= ~Value::kNilIface;
        const html::ChainCall call{in.chain->chain, buf_a_, buf_b_};
        in.run(&v, 1, out_, call);
    }

    // The field that a name's cache holds when it is one of the fields of
    // record type rt, else nullptr (no hit yet, or one in another record's
    // table).
    static const tmpl::FieldDesc* known_field(const tmpl::TypeDesc& rt,
                                              const std::atomic<const tmpl::FieldDesc*>& cache) {
        const tmpl::FieldDesc* hit = cache.load(std::memory_order_relaxed);
        const std::less<const tmpl::FieldDesc*> before;
        const tmpl::FieldDesc* first = rt.fields.data();
        if (!hit || before(hit, first) || !before(hit, first + rt.fields.size())) return nullptr;
        return hit;
    }

    // The value of a field path compiled ahead (OperandKind::Path): the
    // same steps as a path walked in the tree (follow_fields).
    Value path_value(Frame& f, NodeId id, const Operand& o) {
        f.cur = id;
        const Value& from = o.slot < 0 ? f.dot : f.slots[o.slot];
        if (o.count == 0) return from;
        const std::string_view* names = f.t->words.data() + o.first;
        // One step's value is returned as it is made: a copy of a value that
        // a field's reader has just written waits for its stores (paired in
        // bench/template: 257 vs 287 us/page of the home page).
        if (o.count == 1) return field_step(f, from, names, false);
        Value v = from;
        for (std::uint32_t i = 0; i < o.count; ++i) v = field_step(f, v, names + i, false);
        return v;
    }

    // One step of a field path, for both the compiled and the walked
    // paths: a JSON object's member through the name's remembered position,
    // a record's field that the name found before, else field_of (the first
    // lookup of a record's field, other maps, and every error). The first
    // two are most of a page's lookups.
    Value field_step(Frame& f, const Value& v, const std::string_view* word, bool has_args) {
        const auto w = static_cast<std::size_t>(word - f.t->words.data());
        const tmpl::TypeDesc* t = v.type;
        if (t && v.p && !has_args) {
            if (t == json_object_)
                return tmpl::json_member_near(*static_cast<const tmpl::JsonObject*>(v.p), *word, f.p->key_hint[w]);
            const tmpl::TypeDesc* rt = t->kind == Kind::Pointer ? t->elem : t->kind == Kind::Struct ? t : nullptr;
            if (rt)
                if (const tmpl::FieldDesc* hit = known_field(*rt, f.p->field_cache[w])) return hit->get(v.p);
        }
        return field_of(f, v, *word, has_args, word);
    }

    // An operand compiled ahead (not OperandKind::Tree).
    Value operand_value(Frame& f, NodeId id, const Operand& o) {
        switch (o.kind) {
            case OperandKind::Path: return path_value(f, id, o);
            case OperandKind::Dot: f.cur = id; return f.dot;
            default: f.cur = id; return o.value;
        }
    }

    void assign(Frame& f, NodeId id, const Value& v) {
        const Node& n = f.t->at(id);
        std::int32_t first = f.p->slot_of[id];
        auto decl = f.t->names(n);
        for (std::size_t k = 0; k < decl.size(); ++k) {
            std::int32_t s = -1;
            if (first >= 0) s = first + static_cast<std::int32_t>(k);
            else if (first <= -2) s = f.p->slot_of[static_cast<std::size_t>(-2 - first) + k];
            if (s < 0) fail(f, "undefined variable: " + std::string(decl[k]));
            f.slots[s] = strip_iface(v);
        }
    }

    // ---- evaluation ---------------------------------------------------------

    Value value_of_pipeline(Frame& f, NodeId id, bool assign) {
        if (deep_) return kept_or(f, id, true, [&] { return pipeline_steps(f, id, assign); });
        return pipeline_steps(f, id, assign);
    }

    Value pipeline_steps(Frame& f, NodeId id, bool assign) {
        const Node& n = f.t->at(id);
        auto cmds = f.t->kids(n);
        // A command's value leaves its interface slot: what it is piped to,
        // and the pipeline's value, see the value's own type. The first
        // command's value is made in v itself, as in print_action.
        Value v = cmds.empty() ? Value{} : value_of_command(f, cmds[0], nullptr);
        v.meta &= ~Value::kIface;
        for (std::size_t i = 1; i < cmds.size(); ++i) v = strip_iface(value_of_command(f, cmds[i], &v));
        if (assign && n.words_count) this->assign(f, id, v);
        return v;
    }

    // Whether command cmd called a built-in that printed its text itself
    // (value_of_command with emit_to).
    bool emitted(const Frame& f, NodeId cmd) const {
        NodeId first = f.t->kids(f.t->at(cmd))[0];
        if (f.t->at(first).kind != NodeKind::Identifier) return false;
        const Callee& c = f.p->callee_of[first];
        return c.builtin && c.builtin->emit;
    }

    [[noreturn]] void refuse_arguments(Frame& f, NodeId first) {
        fail(f, "can't give argument to non-function " + node_string(*f.t, first));
    }

    // emit_to: when the command calls a built-in that prints (print,
    // printf, ...), its text is appended there and the result is a view of
    // it, kept nowhere else.
    Value value_of_command(Frame& f, NodeId id, const Value* final,
                                                  std::string* emit_to = nullptr) {
        const Node& cmd = f.t->at(id);
        const NodeId first = f.t->ids[cmd.kids_first];
        if (cmd.kids_count == 1 && !final) {
            const Operand& o = f.p->operand_of[first];
            if (o.kind != OperandKind::Tree) return operand_value(f, first, o);
        }
        if (!deep_ && f.t->at(first).kind == NodeKind::Identifier) return call_function(f, id, first, final, emit_to);
        return walked_command_value(f, id, final, emit_to);
    }

    // value_of_command of a call, or of an operand walked in the tree.
    Value walked_command_value(Frame& f, NodeId id, const Value* final, std::string* emit_to) {
        if (deep_) return kept_or(f, id, false, [&] { return command_steps(f, id, final, emit_to); });
        return command_steps(f, id, final, emit_to);
    }

    Value command_steps(Frame& f, NodeId id, const Value* final, std::string* emit_to) {
        const Node& cmd = f.t->at(id);
        auto args = f.t->kids(cmd);
        NodeId first = args[0];
        const Node& fn = f.t->at(first);
        bool extra = args.size() > 1 || final;
        switch (fn.kind) {
            case NodeKind::Field:
                f.cur = first;
                return follow_fields(f, f.dot, f.t->names(fn), 0, id, final);
            case NodeKind::Chain: {
                // Errors of a chain's fields name the node evaluated last.
                Value base = value_of_operand(f, fn.a);
                return follow_fields(f, base, f.t->names(fn), 0, id, final);
            }
            case NodeKind::Variable: {
                f.cur = first;
                Value base = slot_value(f, first);
                auto names = f.t->names(fn);
                if (names.size() == 1) {
                    if (extra) refuse_arguments(f, first);
                    return base;
                }
                return follow_fields(f, base, names, 1, id, final);
            }
            case NodeKind::Identifier: return call_function(f, id, first, final, emit_to);
            case NodeKind::Pipeline:
                if (extra) { f.cur = first; refuse_arguments(f, first); }
                return value_of_pipeline(f, first, true);
            default: break;
        }
        f.cur = first;
        if (extra) refuse_arguments(f, first);
        if (fn.kind == NodeKind::Nil) fail(f, "nil is not a command");
        return constant_value(f, first);
    }

    Value value_of_operand(Frame& f, NodeId id) {
        const Operand& o = f.p->operand_of[id];
        if (o.kind != OperandKind::Tree) return operand_value(f, id, o);
        const Node& n = f.t->at(id);
        switch (n.kind) {
            case NodeKind::Pipeline: return value_of_pipeline(f, id, true);
            case NodeKind::Identifier: return call_function(f, kNoNode, id, nullptr);
            case NodeKind::Field: f.cur = id; return follow_fields(f, f.dot, f.t->names(n), 0, kNoNode, nullptr);
            case NodeKind::Variable: {
                f.cur = id;
                Value v = slot_value(f, id);
                return follow_fields(f, v, f.t->names(n), 1, kNoNode, nullptr);
            }
            case NodeKind::Chain: {
                Value b = value_of_operand(f, n.a);
                return follow_fields(f, b, f.t->names(n), 0, kNoNode, nullptr);
            }
            default: f.cur = id; return constant_value(f, id);
        }
    }

    Value slot_value(Frame& f, NodeId id) {
        std::int32_t s = f.p->slot_of[id];
        if (s < 0) fail(f, "undefined variable: " + std::string(f.t->names(f.t->at(id))[0]));
        return f.slots[s];
    }

    // Walks names[from..] from v; the last name gets the command's arguments.
    Value follow_fields(Frame& f, Value v, std::span<const std::string_view> names, std::size_t from, NodeId cmd,
                 const Value* final) {
        bool has_args = final || (cmd != kNoNode && f.t->kids(f.t->at(cmd)).size() > 1);
        for (std::size_t i = from; i < names.size(); ++i) {
            bool last = i + 1 == names.size();
            v = field_step(f, v, &names[i], last && has_args);
        }
        return v;
    }

    Value field_of(Frame& f, const Value& recv, std::string_view name, bool has_args,
                const std::string_view* word) {
        if (recv.holds_nil()) {
            if (recv.nil_iface()) fail(f, "nil pointer evaluating interface {}." + std::string(name));
            return Value{};
        }
        Value r = recv;
        if (r.type_kind() == Kind::Pointer) {
            if (!r.p) fail(f, "nil pointer evaluating " + std::string(r.type->name) + "." + std::string(name));
            r = tmpl::make_ref(r.type->elem, r.p);  // the record pointed to
        }
        auto type_of = [&]() -> std::string { return recv.iface() ? "interface {}" : std::string(recv.type->name); };
        switch (r.type_kind()) {
            case Kind::Struct: {
                // Each name of the tree remembers the field it found last;
                // the entry is valid when it lies in this record's table.
                auto fields = r.type->fields;
                auto& cache = f.p->field_cache[static_cast<std::size_t>(word - f.t->words.data())];
                if (const tmpl::FieldDesc* hit = known_field(*r.type, cache)) {
                    if (has_args) fail(f, std::string(name) + " is not a method but has arguments");
                    return hit->get(r.p);
                }
                for (const auto& fd : fields) {
                    if (fd.name == name) {
                        if (has_args) fail(f, std::string(name) + " is not a method but has arguments");
                        cache.store(&fd, std::memory_order_relaxed);
                        return fd.get(r.p);
                    }
                }
                fail(f, "can't evaluate field " + std::string(name) + " in type " + type_of());
            }
            case Kind::Map: {
                if (has_args) fail(f, std::string(name) + " is not a method but has arguments");
                const MapOps& ops = *r.type->map;
                if (ops.lookup_near)
                    return ops.lookup_near(r.p, name, f.p->key_hint[static_cast<std::size_t>(word - f.t->words.data())]);
                Value out;
                if (ops.lookup(r.p, name, out)) return out;
                return Value{};  // a missing key is no value at all (index gives the zero)
            }
            default: fail(f, "can't evaluate field " + std::string(name) + " in type " + type_of());
        }
    }

    // A literal operand as an untyped constant takes its default type.
    Value constant_value(Frame& f, NodeId id) {
        const Node& n = f.t->at(id);
        switch (n.kind) {
            case NodeKind::Dot: return f.dot;
            case NodeKind::Nil: return Value{};
            case NodeKind::Bool: return tmpl::make_bool(n.flags & kTrue);
            case NodeKind::String: return tmpl::make_string(n.text);
            case NodeKind::Number: {
                const Number& num = f.t->numbers[n.extra];
                if (num.is_complex) return tmpl::make_ref(tmpl::complex128_type(), &num.re);
                if (num.float_form && num.is_float) return tmpl::make_float(num.f);
                if (num.is_int) return tmpl::make_int(num.i);
                if (num.is_uint) fail(f, std::string(n.raw) + " overflows int");
                return tmpl::make_float(num.f);
            }
            case NodeKind::Field: case NodeKind::Variable: case NodeKind::Chain:
            case NodeKind::Pipeline: case NodeKind::Identifier:
                return value_of_operand(f, id);
            default: return Value{};
        }
    }

    // An argument for a parameter of type want (nullptr: any value).
    Value argument_value(Frame& f, NodeId id, const TypeDesc* want) {
        if (!want) {
            const Operand& o = f.p->operand_of[id];
            if (o.kind != OperandKind::Tree) return operand_value(f, id, o);
        }
        return typed_argument_value(f, id, want);
    }

    // argument_value of an operand walked in the tree, or for a parameter
    // of a given type.
    Value typed_argument_value(Frame& f, NodeId id, const TypeDesc* want) {
        const Node& n = f.t->at(id);
        f.cur = id;
        if (!want) return constant_value(f, id);
        switch (n.kind) {
            case NodeKind::Nil: fail(f, "cannot assign nil to " + std::string(want->name));
            case NodeKind::Number: {
                const Number& num = f.t->numbers[n.extra];
                if (want->kind == Kind::Int) {
                    if (!num.is_int) fail(f, "expected integer; found " + std::string(n.raw));
                    return tmpl::make_int(num.i, want);
                }
                if (want->kind == Kind::Float) {
                    if (!num.is_float) fail(f, "expected float; found " + std::string(n.raw));
                    return tmpl::make_float(num.f);
                }
                if (want->kind == Kind::String) fail(f, "expected string; found " + std::string(n.raw));
                if (want->kind == Kind::Bool) fail(f, "expected bool; found " + std::string(n.raw));
                break;
            }
            case NodeKind::String:
                if (want->kind == Kind::String) return tmpl::make_string(n.text);
                if (want->kind == Kind::Int) fail(f, "expected integer; found " + std::string(n.raw));
                if (want->kind == Kind::Bool) fail(f, "expected bool; found " + std::string(n.raw));
                if (want->kind == Kind::Float) fail(f, "expected float; found " + std::string(n.raw));
                break;
            case NodeKind::Bool:
                if (want->kind == Kind::Bool) return tmpl::make_bool(n.flags & kTrue);
                if (want->kind == Kind::Int) fail(f, "expected integer; found " + std::string(n.raw));
                if (want->kind == Kind::String) fail(f, "expected string; found " + std::string(n.raw));
                break;
            default: break;
        }
        // A type error names the node evaluated last (inside a parenthesized
        // pipeline, its last operand), as Go does.
        Value v = constant_value(f, id);
        return check_type(f, v, want);
    }

    Value check_type(Frame& f, const Value& v, const TypeDesc* want) {
        if (!want) return v;
        // A nil read straight from an interface {} slot (a JSON null field)
        // is of that slot's type; any other nil here (the literal nil is
        // refused before) has passed through a pipeline, a variable or a
        // function and is no value at all.
        if (v.holds_nil() && v.iface() && v.nil_iface())
            fail(f, "wrong type for value; expected " + std::string(want->name) + "; got interface {}");
        if (v.holds_nil()) fail(f, "invalid value; expected " + std::string(want->name));
        if (v.type == want || v.type->name == want->name) return v;
        fail(f, "wrong type for value; expected " + std::string(want->name) + "; got " + std::string(value_type_name(v)));
    }

    // A call of the function that identifier ident names, as command cmd
    // (kNoNode: an operand alone) with final piped after its arguments.
    // Built-ins and defined functions each have their own routine, and the
    // refusals are out of line, so the common call keeps a small frame.
    Value call_function(Frame& f, NodeId cmd, NodeId ident, const Value* final, std::string* emit_to = nullptr) {
        const Callee& c = f.p->callee_of[ident];
        std::span<const NodeId> args;
        if (cmd != kNoNode) args = f.t->kids(f.t->at(cmd)).subspan(1);
        f.cur = ident;
        if (c.builtin) return call_builtin(f, cmd, ident, c, args, final, emit_to);
        if (!c.fn) refuse_undefined(f, ident);
        return call_defined(f, cmd, ident, *c.fn, args, final);
    }

    [[noreturn]] void refuse_undefined(Frame& f, NodeId ident) {
        fail(f, "\"" + std::string(f.t->at(ident).text) + "\" is not a defined function");
    }

    [[noreturn]] void refuse_arity(Frame& f, NodeId ident, std::size_t want, bool variadic, std::size_t got) {
        fail(f, "wrong number of args for " + std::string(f.t->at(ident).text) + ": want " +
                    (variadic ? "at least " : "") + std::to_string(want) + " got " + std::to_string(got));
    }

    [[noreturn]] void refuse_failed_call(Frame& f, NodeId cmd, NodeId ident, const CallFailure& e) {
        if (cmd != kNoNode) f.cur = cmd;
        fail(f, "error calling " + std::string(f.t->at(ident).text) + ": " + e.text);
    }

    Value call_builtin(Frame& f, NodeId cmd, NodeId ident, const Callee& c, std::span<const NodeId> args,
                       const Value* final, std::string* emit_to) {
        const Builtin& b = *c.builtin;
        const std::size_t argc = args.size() + (final ? 1 : 0);
        if (argc < b.fixed || (!b.variadic && argc != b.fixed)) refuse_arity(f, ident, b.fixed, b.variadic, argc);
        if (b.lazy) {
            bool is_and = b.id == BuiltinId::And;
            Value v;
            for (std::size_t i = 0; i < argc; ++i) {
                v = i < args.size() ? argument_value(f, args[i], nullptr) : piped(*final);
                if (tmpl::truthy(v) != is_and) break;
            }
            return v;
        }
        ArgBuffer buf;
        Value* vals = buf.values(argc);
        // A prepared printf format is not evaluated again (vals[0] is
        // not read then). Each argument is made where it is used: a
        // value copied out of the one just returned would wait for the
        // returning function's stores (report.gohtml of bench/template,
        // paired: 80.1 vs 87.0 us/page).
        for (std::size_t i = c.format ? 1 : 0; i < args.size(); ++i) {
            Value* v = new (vals + i)
                Value(argument_value(f, args[i], (i == 0 && b.first_is_string) ? tmpl::string_type() : nullptr));
            // An interface {} parameter holds a missing value as a nil.
            if (b.any_params && v->holds_nil()) v->meta |= Value::kNilIface;
        }
        if (final) {
            if (args.empty() && b.first_is_string) { f.cur = ident; vals[0] = check_type(f, *final, tmpl::string_type()); }
            else vals[args.size()] = piped(*final);
        }
        if (c.format) {
            // printf with its format read when compiling: the operands
            // follow vals[0], which is left unset.
            std::span<const Value> operands(vals + 1, argc - 1);
            if (emit_to) {
                std::size_t at = emit_to->size();
                format_prepared(*emit_to, *c.format, operands);
                return tmpl::make_string(std::string_view(*emit_to).substr(at));
            }
            std::string& s = cx_.scratch();
            format_prepared(s, *c.format, operands);
            return tmpl::make_string(cx_.keep(s));
        }
        try {
            if (emit_to && b.emit) {
                std::size_t at = emit_to->size();
                b.emit(std::span<const Value>(vals, argc), cx_, *emit_to);
                return tmpl::make_string(std::string_view(*emit_to).substr(at));
            }
            return b.call(std::span<const Value>(vals, argc), cx_);
        } catch (const CallFailure& e) {
            refuse_failed_call(f, cmd, ident, e);
        }
    }

    Value call_defined(Frame& f, NodeId cmd, NodeId ident, const Function& fn, std::span<const NodeId> args,
                       const Value* final) {
        const std::size_t argc = args.size() + (final ? 1 : 0);
        const std::size_t np = fn.params.size();
        if (fn.variadic ? argc < np - 1 : argc != np) refuse_arity(f, ident, fn.variadic ? np - 1 : np, fn.variadic, argc);
        auto param = [&](std::size_t i) -> const TypeDesc* {
            if (fn.variadic && i >= np - 1) return fn.params[np - 1];
            return fn.params[i];
        };
        ArgBuffer buf;
        Value* vals = buf.values(argc);
        for (std::size_t i = 0; i < args.size(); ++i) new (vals + i) Value(argument_value(f, args[i], param(i)));
        if (final) { f.cur = ident; vals[args.size()] = check_type(f, piped(*final), param(args.size())); }
        try {
            return fn.call(fn, std::span<const Value>(vals, argc), cx_);
        } catch (const CallFailure& e) {
            refuse_failed_call(f, cmd, ident, e);
        }
    }

    // Evaluating a deep instruction (run_deep): values are kept, and
    // eval_depth_ counts the pipelines being evaluated.
    bool deep_ = false;
    std::uint32_t eval_depth_ = 0;
    std::string& out_;
    const Env& env_;
    tmpl::ExecState& state_;
    tmpl::CallContext cx_;
    std::string& buf_a_;
    std::string& buf_b_;
    const tmpl::TypeDesc* const json_object_;  // read in place by field_step
};

}  // namespace

std::string render_program(const Program& p, const Value& data, std::string& out, const Env& env) {
    thread_local ExecState reused;
    std::optional<ExecState> own;
    ExecState& state = reused.busy ? own.emplace() : reused;
    state.busy = true;
    struct Done {
        ExecState& s;
        ~Done() { s.end_execution(); }
    } done{state};
    Runner r(out, env, state);
    try {
        r.run(p, data);
    } catch (ExecFailure& e) {
        return std::move(e.text);
    }
    return {};
}

}  // namespace tmpl

namespace tmpl {

void CallContext::fail(std::string text) { throw tmpl::CallFailure{std::move(text)}; }

}  // namespace tmpl
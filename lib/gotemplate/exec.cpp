// The executor: walks a tree with a Value as dot, writing into the caller's
// buffer. Evaluation order, the node an error is reported at, and the error
// texts follow Go's text/template, so that messages match byte for byte.
#include <pthread.h>

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <list>
#include <memory>

#include "gotemplate/detail.hpp"
#include "gotemplate/fmt.hpp"
#include "gotemplate/template.hpp"

namespace gotemplate {

namespace {

// Thrown by errorf with the finished message, position included, and turned into a false return by
// Set::execute. It passes untouched through the catch blocks around function calls, because those
// catch FuncError alone.
struct ExecError {
    std::string msg;
};
// Raised by built-ins and by CallContext::fail, where the failing node is not known. The code that
// made the call catches it, sets the command's node with at() and raises an ExecError reading
// "error calling NAME: ...". Code that throws it must run inside one of those try blocks, since
// Set::execute does not catch this type.
struct FuncError {
    std::string msg;
};

// The type of a byte taken from a string by index. print_value recognises it by this address and
// basic_kind by its name, so both the single static object and the spelling "uint8" matter.
const TypeDesc* type_uint8() {
    static const TypeDesc t{Kind::Int, "uint8"};
    return &t;
}

// Built-in functions, by index.
enum Builtin : int {
    // B_none must stay 0 and the others positive: IdentifierNode::builtin uses -1 for a name not
    // resolved yet, and 0 there means the name belongs to the set's own function table.
    B_none = 0, B_and, B_or, B_not, B_len, B_index, B_slice, B_eq, B_ne, B_lt, B_le, B_gt, B_ge,
    B_print, B_printf, B_println, B_html, B_js, B_urlquery, B_call
};

struct BuiltinInfo {
    const char* name;
    Builtin id;
};
const BuiltinInfo kBuiltins[] = {
    {"and", B_and},     {"call", B_call},   {"eq", B_eq},         {"ge", B_ge},           {"gt", B_gt},
    {"html", B_html},   {"index", B_index}, {"js", B_js},         {"le", B_le},           {"len", B_len},
    {"lt", B_lt},       {"ne", B_ne},       {"not", B_not},       {"or", B_or},           {"print", B_print},
    {"printf", B_printf}, {"println", B_println}, {"slice", B_slice}, {"urlquery", B_urlquery},
};

// A linear scan is enough, because eval_function stores the answer in the node. B_none doubles as
// "no such built-in".
Builtin find_builtin(std::string_view name) {
    for (auto& b : kBuiltins)
        if (name == b.name) return b.id;
    return B_none;
}

// Parameter types of a signature: nullptr is interface {}, rv_type() is
// reflect.Value (the built-ins' generic parameters), else a type.
constexpr TypeDesc kRV{Kind::Struct, "reflect.Value"};
constexpr const TypeDesc* rv_type() { return &kRV; }
using Param = const TypeDesc*;

// params is a view of storage owned elsewhere, which has to outlive the Sig. When variadic is set,
// the last entry is the type of the repeated arguments, so params must not be empty then.
struct Sig {
    std::span<const Param> params;
    bool variadic = false;
};

// The arrays are static because the returned Sig merely views them. The pair {rv2, true} means one
// argument or more: "eq 1" passes the count check and is refused later by fn_eq, while "index"
// with an item and no index gives the item back.
Sig builtin_sig(Builtin b) {
    static const Param rv2[] = {rv_type(), rv_type()};
    static const Param any1[] = {nullptr};
    static const Param printf_p[] = {type_string(), nullptr};
    switch (b) {
        case B_and: case B_or: case B_call: case B_index: case B_slice: case B_eq: return {rv2, true};
        case B_not: case B_len: return {std::span<const Param>(rv2, 1), false};
        case B_ne: case B_lt: case B_le: case B_gt: case B_ge: return {rv2, false};
        case B_printf: return {printf_p, true};
        default: return {any1, true};
    }
}

bool is_any(Param p) { return p == nullptr; }
bool is_rv(Param p) { return p == rv_type(); }

// Argument storage without allocation for the usual few arguments.
struct ArgVec {
    // Raw bytes, so that no Value is constructed for slots that stay unused. push_back fills slots
    // by memcpy and no destructor runs for them, which holds as long as a Value can be copied
    // bytewise and owns nothing.
    alignas(Value) unsigned char raw_[8 * sizeof(Value)];
    std::unique_ptr<Value[]> heap_;
    // This may point into raw_ of the same object, so an ArgVec must stay where it was built; a
    // moved one would still point at the old storage.
    Value* data_;
    std::size_t n = 0;
    explicit ArgVec(std::size_t cap) {
        if (cap > 8) {
            heap_.reset(new Value[cap]);
            data_ = heap_.get();
        } else {
            data_ = reinterpret_cast<Value*>(raw_);
        }
    }
    // There is no bounds check. The capacity given to the constructor has to cover the pushes, as
    // eval_call ensures by passing num_in.
    void push_back(const Value& v) { std::memcpy(static_cast<void*>(data_ + n++), &v, sizeof(Value)); }
    std::span<const Value> span() const { return {data_, n}; }
};

struct Var {
    std::string_view name;
    Value value;
};

// The result of the slice built-in on a list: a window of len elements starting at off in base,
// with no element copied. desc is the type of the resulting Value and lives in the same object, so
// the type and data pointers of that Value stay good for as long as the SubSlice does.
struct SubSlice {
    Value base;
    std::size_t off, len;
    TypeDesc desc;
};

// The pointer handed to these hooks is the SubSlice itself. For the window b, c, d on a list a to
// e, off is 1 and len is 3, so index 2 reads element 3 of base. A window on a window works the
// same way, its base being the first window's Value.
const SliceOps* sub_slice_ops() {
    static const SliceOps ops{
        [](const void* p) -> std::size_t { return static_cast<const SubSlice*>(p)->len; },
        [](const void* p, std::size_t i) -> Value {
            auto* s = static_cast<const SubSlice*>(p);
            return slice_at(s->base, s->off + i);
        }};
    return &ops;
}

// Carries break and continue out of nested lists as return values. walk_list returns at once on
// anything but Normal, and walk_range is where the two others are used up.
enum class Flow { Normal, Break, Continue };

}  // namespace

// The state of one execution. Values made on the way may point into blocks, subslices or
// complexes, so they hold until this object is destroyed and must not be stored anywhere that
// outlives it.
struct ExecState {
    const Set* set;
    const Tree* tmpl;
    std::string* out;
    // The node errorf reports, last set through at(). It has to belong to tmpl, because the
    // position is worked out from that tree's text.
    const Node* node = nullptr;
    // One stack shared by nested scopes and nested template calls. A scope is closed by cutting
    // the stack back to an earlier size, and lookups run from the end.
    std::vector<Var> vars;
    std::size_t var_base = 0;  // the current template's first variable ("$")
    int depth = 0;
    const char* stack_limit = nullptr;
    // Kept strings: bump allocation in blocks, freed when the execution ends.
    std::vector<std::unique_ptr<char[]>> blocks;
    char* block_at = nullptr;
    std::size_t block_left = 0;
    // Lists (stable addresses; nothing allocated until used).
    std::list<SubSlice> subslices;
    // A complex Value refers to its two doubles by address, so a container that moved its elements
    // when growing would break values made earlier.
    std::list<std::array<double, 2>> complexes;
    std::string scratch;
    std::vector<Value> argbuf;  // reused argument storage

    // With node set, this builds a text such as template: p:3:5: executing "p" at <.X>: msg.
    // Before a node is set, as for a tree without a root, the position is left out. It throws in
    // both cases, which is why many callers have no return after it.
    [[noreturn]] void errorf(const std::string& msg) {
        std::string name = detail::quote(tmpl->name);
        if (!node) throw ExecError{"template: " + tmpl->name + ": " + msg};
        throw ExecError{"template: " + location(*tmpl, *node) + ": executing " + name + " at <" +
                        to_string(*node) + ">: " + msg};
    }
    void at(const Node* n) { node = n; }

    // ---- variables
    std::size_t mark() const { return vars.size(); }
    // Closes the scopes opened since the matching mark(). The size test makes it do nothing when
    // the stack is already that short.
    void pop(std::size_t m) {
        if (vars.size() > m) vars.erase(vars.begin() + std::ptrdiff_t(m), vars.end());
    }
    void push(std::string_view name, const Value& v) { vars.push_back({name, v}); }
    // Variable names are interned (VariableNode::key): compared by address.
    void set_var(std::string_view name, const Value& v) {
        // The search runs newest first, so that an inner declaration hides an outer one of the
        // same name, and stops at var_base, so that a called template cannot reach its caller's
        // variables. The name must come from intern_name: an equal string stored elsewhere would
        // not match. var_value searches in the same way.
        for (std::size_t i = vars.size(); i-- > var_base;)
            if (vars[i].name.data() == name.data()) { vars[i].value = v; return; }
        errorf("undefined variable: " + std::string(name));
    }
    // n counts from the end, 1 being the newest variable. walk_range depends on this, so its loop
    // variables must be on top of the stack when it calls here.
    void set_top_var(std::size_t n, const Value& v) { vars[vars.size() - n].value = v; }
    static std::string_view dollar() {
        static const std::string_view d = intern_name("$");
        return d;
    }
    Value var_value(std::string_view name) {
        for (std::size_t i = vars.size(); i-- > var_base;)
            if (vars[i].name.data() == name.data()) return vars[i].value;
        errorf("undefined variable: " + std::string(name));
    }

    std::string_view keep(std::string_view s) {
        if (s.empty()) return {};
        // When the string does not fit, the rest of the current block is given up and a new one is
        // started. A string of 100000 bytes gets a block of just that size, which leaves
        // block_left at 0, so the next string starts another. Blocks are not resized, so views
        // handed out earlier stay valid.
        if (s.size() > block_left) {
            std::size_t size = std::max<std::size_t>(s.size(), 64 * 1024);
            blocks.emplace_back(new char[size]);
            block_at = blocks.back().get();
            block_left = size;
        }
        char* p = block_at;
        std::memcpy(p, s.data(), s.size());
        block_at += s.size();
        block_left -= s.size();
        return {p, s.size()};
    }

    // ---- walking
    Flow walk(const Value& dot, const Node* n);
    Flow walk_list(const Value& dot, const ListNode* l) {
        for (auto& c : l->nodes) {
            const Node* n = c.get();
            // Text and printing actions, the bulk of a page, without walk().
            if (n->type == NodeType::Text) {
                at(n);
                out->append(static_cast<const TextNode*>(n)->text);
                continue;
            }
            // print_escaped returns false before it has evaluated anything, so going on to walk()
            // does not evaluate the action twice.
            if (n->type == NodeType::Action && print_escaped(dot, static_cast<const ActionNode*>(n))) continue;
            Flow f = walk(dot, n);
            if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
    }
    bool print_escaped(const Value& dot, const ActionNode* a);
    Flow walk_if_or_with(const Value& dot, const BranchNode* b);
    Flow walk_range(const Value& dot, const BranchNode* b);
    void walk_template(const Value& dot, const TemplateNode* t);
    void print_value(const Node* n, const Value& v);

    // ---- evaluation
    Value eval_pipeline(const Value& dot, const PipeNode* p, bool* printed = nullptr);
    static bool is_operand(NodeType t) {
        return t == NodeType::Field || t == NodeType::Variable || t == NodeType::Dot;
    }
    // A command of only a field chain, a variable (with fields) or dot.
    Value eval_operand(const Value& dot, const Node* n);
    Value field_fast(const Value& dot, const FieldName& field, const Node* node, const Value& r);
    static const Function* escaper_like(const IdentifierNode* id);
    // printed: non-null when the command's value is to be printed; a function
    // with an emit hook then prints it itself and sets *printed.
    Value eval_command(const Value& dot, const CommandNode* c, const Value& final, bool has_final, bool* printed);
    Value eval_field_node(const Value& dot, const FieldNode* f, std::span<const NodePtr> args,
                          const Value& final, bool has_final);
    Value eval_chain_node(const Value& dot, const ChainNode* c, std::span<const NodePtr> args,
                          const Value& final, bool has_final);
    Value eval_variable_node(const Value& dot, const VariableNode* v, std::span<const NodePtr> args,
                             const Value& final, bool has_final);
    Value eval_field_chain(const Value& dot, Value receiver, const Node* node,
                           const std::vector<FieldName>& ident, std::size_t from,
                           std::span<const NodePtr> args, const Value& final, bool has_final);
    Value eval_field(const Value& dot, const FieldName& field, const Node* node,
                     std::span<const NodePtr> args, const Value& final, bool has_final, const Value& receiver);
    Value eval_function(const Value& dot, const IdentifierNode* id, const Node* cmd,
                        std::span<const NodePtr> args, const Value& final, bool has_final,
                        bool* printed = nullptr);
    Value eval_call(const Value& dot, Builtin b, const Function* fn, Sig sig, const Node* node,
                    const std::string& name, std::span<const NodePtr> args, const Value& final,
                    bool has_final, bool* printed);
    Value eval_arg(const Value& dot, Param p, const Node* n);
    Value eval_empty_interface(const Value& dot, const Node* n);
    Value validate_type(const Value& v, Param p);
    Value ideal_constant(const NumberNode* n);
    // args begins with the command word itself, so a size above 1 means that a real argument
    // follows. The empty span that eval_arg passes comes with has_final false, so args[0] is not
    // read then.
    void not_a_function(std::span<const NodePtr> args, bool has_final) {
        if (args.size() > 1 || has_final) errorf("can't give argument to non-function " + to_string(*args[0]));
    }
    Value call_builtin(Builtin b, std::span<const Value> argv);
    // A table function by call, or by emit into kept storage when it has
    // only that.
    Value call_function(const Function& f, std::span<const Value> args, CallContext& cx) {
        if (f.call) return f.call(f, args, cx);
        if (f.emit) {
            // emit appends to a buffer, but here the text is needed as a value. It has to be
            // copied by keep(), because the string Value points at its characters and s ends with
            // this block.
            std::string s;
            f.emit(f, args, cx, s);
            return make_string(keep(s));
        }
        return Value{};
    }
    Value make_complex(double re, double im) {
        complexes.push_back({re, im});
        return make_ref(type_complex128(), complexes.back().data());
    }
};

// Value::iface means "read from an interface slot"; Go digs the concrete
// value out after each command and in several built-ins.
static Value indirect_interface(Value v) {
    // nil_iface marks an interface slot that holds nothing. It becomes the typeless Value{}, after
    // which the two cases can't be told apart, so code that treats them differently has to test
    // nil_iface before calling this.
    if (v.iface) {
        v.iface = false;
        if (v.nil_iface) v = Value{};
    }
    return v;
}

// For messages. A value read from an interface slot is reported with the type of the slot, not of
// what it holds.
static std::string type_name_of(const Value& v) {
    if (v.iface) return "interface {}";
    return v.type ? std::string(v.type->name) : "<nil>";
}

// Equal names count as well as equal addresses, since one type may have several descriptors: a
// sub-slice carries a desc of its own with its source's name, and so is still accepted where the
// source's type is expected. Unrelated types must therefore not share a name.
static bool same_type(const TypeDesc* a, const TypeDesc* b) { return a == b || (a && b && a->name == b->name); }

std::string_view CallContext::keep(std::string_view s) { return state->keep(s); }
// One string serves the whole execution and is emptied here, so text left from an earlier call is
// gone. A result that has to last must be copied with keep().
std::string& CallContext::scratch() {
    state->scratch.clear();
    return state->scratch;
}
void CallContext::fail(std::string text) { throw FuncError{std::move(text)}; }

Flow ExecState::walk(const Value& dot, const Node* n) {
    at(n);
    switch (n->type) {
        case NodeType::Action: {
            auto* a = static_cast<const ActionNode*>(n);
            // An action with declarations, such as {{$x := .A}}, prints nothing. Without them,
            // printed tells whether the last function wrote its own output; the pipeline then
            // returns no value, and printing that too would add "<no value>" to the page.
            if (a->pipe->decl.empty()) {
                bool printed = false;
                Value v = eval_pipeline(dot, a->pipe.get(), &printed);
                if (!printed) print_value(n, v);
            } else {
                eval_pipeline(dot, a->pipe.get());
            }
            return Flow::Normal;
        }
        case NodeType::Break: return Flow::Break;
        case NodeType::Continue: return Flow::Continue;
        case NodeType::Comment: return Flow::Normal;
        case NodeType::If: case NodeType::With:
            return walk_if_or_with(dot, static_cast<const BranchNode*>(n));
        case NodeType::List: return walk_list(dot, static_cast<const ListNode*>(n));
        case NodeType::Range: return walk_range(dot, static_cast<const BranchNode*>(n));
        case NodeType::Template: walk_template(dot, static_cast<const TemplateNode*>(n)); return Flow::Normal;
        case NodeType::Text: out->append(static_cast<const TextNode*>(n)->text); return Flow::Normal;
        default: errorf("unknown node: " + to_string(*n));
    }
}

Flow ExecState::walk_if_or_with(const Value& dot, const BranchNode* b) {
    // Taken before the pipeline runs, so that a variable declared in {{if $x := .A}} is visible in
    // both branches and is dropped after them.
    std::size_t m = mark();
    Value val = eval_pipeline(dot, b->pipe.get());
    bool t = truth(indirect_interface(val));
    Flow f = Flow::Normal;
    // With makes the value the new dot for its main list, while the else list keeps the outer dot,
    // as both lists of an if do.
    if (t) f = walk_list(b->type == NodeType::With ? val : dot, b->list.get());
    else if (b->else_list) f = walk_list(dot, b->else_list.get());
    pop(m);
    return f;
}

Flow ExecState::walk_range(const Value& dot, const BranchNode* r) {
    at(r);
    // There are two marks. This one, taken before the pipeline, removes the loop variables at the
    // end. The later one, m, lies above them and removes what the body declared in a single pass.
    std::size_t outer = mark();
    Value val = eval_pipeline(dot, r->pipe.get());
    // indirect: through interfaces and pointers
    val = indirect_interface(val);
    bool is_nil_ptr = false;
    if (val.kind() == Kind::Pointer) {
        // Looping over a nil pointer is an error, unlike a value of no type, which counts as empty
        // and leads to the else list.
        if (!val.p) is_nil_ptr = true;
        else val = deref(val);
    }
    std::size_t m = mark();
    const PipeNode* pipe = r->pipe.get();
    // Runs the body once with elem as dot. For $i, $e := the pipeline pushed $i and then $e, so $e
    // is number 1 from the top and $i is number 2. Cutting the stack back to m after the body
    // keeps that numbering right for the next pass.
    auto one = [&](const Value& index, const Value& elem) -> Flow {
        // eval_pipeline has already given the loop variables the whole collection; here they get
        // the values of this pass. A single variable takes the element, and of two the first takes
        // the index or key. With "=" they are existing variables, found by name rather than by
        // place.
        if (!pipe->decl.empty()) {
            if (pipe->is_assign) {
                if (pipe->decl.size() > 1) set_var(pipe->decl[0]->key, index);
                else set_var(pipe->decl[0]->key, elem);
            } else {
                set_top_var(1, elem);
            }
        }
        if (pipe->decl.size() > 1) {
            if (pipe->is_assign) set_var(pipe->decl[1]->key, elem);
            else set_top_var(2, index);
        }
        Flow f = walk_list(elem, r->list.get());
        pop(m);
        return f;
    };
    bool ranged = false;
    if (!is_nil_ptr) {
        switch (val.kind()) {
            case Kind::Slice: {
                std::size_t n = slice_len(val);
                if (n == 0) break;
                ranged = true;
                for (std::size_t i = 0; i < n; ++i) {
                    // Continue needs no test of its own: walk_list has already left the body, so
                    // the loop simply goes on.
                    Flow f = one(make_int(std::int64_t(i)), slice_at(val, i));
                    if (f == Flow::Break) break;
                }
                break;
            }
            case Kind::Map: {
                if (map_len(val) == 0) break;
                ranged = true;
                struct Ctx {
                    decltype(one)* fn;
                };
                Ctx c{&one};
                // The callback gets its state through a plain void pointer, so it captures nothing
                // and reaches the lambda by way of Ctx. It returns false on Break to ask for the
                // iteration to stop.
                map_each(val, &c, [](void* cp, std::string_view k, const Value& e) {
                    auto& c = *static_cast<Ctx*>(cp);
                    return (*c.fn)(make_string(k), e) != Flow::Break;
                });
                break;
            }
            case Kind::Nil: break;
            default: {
                std::string s;
                detail::fmt_default(s, val);
                errorf("range can't iterate over " + s);
            }
        }
    } else {
        errorf("range can't iterate over <nil>");
    }
    // Runs when no pass took place, with the outer dot. The loop variables are still on the stack
    // during this list and go with pop(outer).
    if (!ranged && r->else_list) {
        Flow f = walk_list(dot, r->else_list.get());
        pop(outer);
        return f;
    }
    pop(outer);
    return Flow::Normal;
}

void ExecState::walk_template(const Value& dot, const TemplateNode* t) {
    at(t);
    // The name is looked up once per node, and set_name() clears the stored tree. Two threads
    // executing the node for the first time may both do the lookup and store what it gave them.
    const Tree* target = t->target.load(std::memory_order_acquire);
    if (!target) {
        target = set->lookup(t->name);
        if (!target) errorf("template " + detail::quote(t->name) + " not defined");
        t->target.store(target, std::memory_order_release);
    }
    // The address of this local stands for the current stack position, on the footing that the
    // stack grows towards lower addresses. With a null stack_limit the count of nested calls is
    // the one check left.
    char probe;
    // Go's limit is 100000 calls; a thread's stack may end sooner, so a call
    // that would leave less than 256 KiB of it fails the same way.
    if (depth >= 100000 || (stack_limit && &probe < stack_limit))
        errorf("exceeded maximum template depth (100000)");
    // Evaluated before tmpl and var_base change, so that the pipeline sees the caller's variables
    // and an error in it is located in the caller's text.
    Value d = eval_pipeline(dot, t->pipe.get());  // no pipeline: nil data
    if (!target->root) {
        // An empty template executes as nothing.
        return;
    }
    const Tree* saved_tmpl = tmpl;
    // The callee sees only its own variables: those above var_base.
    std::size_t saved_base = var_base;
    var_base = vars.size();
    vars.push_back({dollar(), d});
    ++depth;
    tmpl = target;
    // The returned Flow is dropped, so a break cannot travel from the called template into a loop
    // of its caller. An error skips the restoring lines below, which does no harm because it ends
    // the execution and its state with it.
    walk_list(d, target->root.get());
    tmpl = saved_tmpl;
    --depth;
    vars.resize(var_base);
    var_base = saved_base;
}

void ExecState::print_value(const Node* n, const Value& v0) {
    at(n);
    Value v = v0;
    if (v.kind() == Kind::String) { out->append(static_cast<const char*>(v.p), v.n); return; }
    if (v.iface) {
        // Go prints the value held by the interface.
        if (v.nil_iface) { out->append("<nil>"); return; }
        v.iface = false;
    }
    // One pointer level is followed and the target is printed in its place. A nil pointer goes on
    // to the formatter as it is.
    if (v.kind() == Kind::Pointer && v.p) v = deref(v);
    // The pipeline gave no value, for example because .key named a key that the map lacks.
    if (!v.type) { out->append("<no value>"); return; }
    if (v.kind() == Kind::Int && v.type != type_uint8()) {
        // Enough for the longest 64-bit integer, -9223372036854775808, which takes 20 characters.
        // to_chars adds no terminating zero, so the length comes from r.ptr.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i);
        out->append(buf, std::size_t(r.ptr - buf));
        return;
    }
    if (v.kind() == Kind::Func) errorf("can't print " + to_string(*n) + " of type " + std::string(v.type->name));
    detail::fmt_default(*out, v);
}

// Runs the commands from left to right: {{.X | f 1}} calls f with 1 and then .X. A null p gives no
// value, which is how {{template "n"}} gets a nil dot. A command must have at least one argument,
// because args[0] is read unchecked.
Value ExecState::eval_pipeline(const Value& dot, const PipeNode* p, bool* printed) {
    if (!p) return Value{};
    at(p);
    // The previous command's value is passed on as the final argument.
    Value prev, cur;
    std::size_t n = p->cmds.size();
    for (std::size_t i = 0; i < n; ++i) {
        const CommandNode* c = p->cmds[i].get();
        // The last command alone may print for itself; those before it have to return a value for
        // the next one.
        bool* pr = i + 1 == n ? printed : nullptr;
        const Node* first = c->args[0].get();
        // The test for i == 0 matters: an operand further along would be handed the previous
        // value, and eval_command has to refuse that.
        if (c->args.size() == 1 && i == 0 && is_operand(first->type)) {
            // A lone field chain, variable or dot: the usual first command.
            cur = eval_operand(dot, first);
        } else if (const Function* fn; c->args.size() == 1 && i > 0 && first->type == NodeType::Identifier &&
                                       (fn = escaper_like(static_cast<const IdentifierNode*>(first)))) {
            // A func(...interface {}) given only the previous value: the
            // escaping pass's commands.
            at(first);
            try {
                CallContext cx{this};
                if (pr && fn->emit) {
                    fn->emit(*fn, std::span<const Value>(&prev, 1), cx, *out);
                    *pr = true;
                    // Leaving before the declarations below loses nothing, because walk() asks for
                    // printing just when the pipeline declares no variables.
                    return Value{};
                }
                cur = call_function(*fn, std::span<const Value>(&prev, 1), cx);
            } catch (FuncError& e) {
                at(c);
                errorf("error calling " + static_cast<const IdentifierNode*>(first)->ident + ": " + e.msg);
            }
        } else {
            cur = eval_command(dot, c, prev, i > 0, pr);
            if (pr && *pr) return Value{};
        }
        // Opened here, so that the next command and the declared variables get the concrete value
        // and not the interface slot.
        if (cur.iface) cur = indirect_interface(cur);
        prev = cur;
    }
    // Variables are declared after the commands have run, so in {{$x := $x}} the right-hand side
    // still finds the outer $x. If there are two, both get the same value here, and walk_range
    // then replaces them on its passes.
    for (auto& var : p->decl) {
        if (p->is_assign) set_var(var->key, cur);
        else push(var->key, cur);
    }
    return cur;
}

// {{operand | f}} where f is a resolved func(...interface {}) that prints
// (the escaping pass's usual action): evaluated as eval_pipeline would,
// without its general checks. False when the action has another shape.
bool ExecState::print_escaped(const Value& dot, const ActionNode* a) {
    const PipeNode* p = a->pipe.get();
    if (!p->decl.empty() || p->cmds.size() != 2) return false;
    const CommandNode* c0 = p->cmds[0].get();
    const CommandNode* c1 = p->cmds[1].get();
    if (c0->args.size() != 1 || c1->args.size() != 1) return false;
    const Node* operand = c0->args[0].get();
    const Node* callee = c1->args[0].get();
    if (!is_operand(operand->type) || callee->type != NodeType::Identifier) return false;
    // Null on the action's first execution, when the name is not resolved yet. The general path
    // then resolves it in eval_function, and later executions can continue here.
    const Function* fn = escaper_like(static_cast<const IdentifierNode*>(callee));
    if (!fn || !fn->emit) return false;
    Value v = eval_operand(dot, operand);
    if (v.iface) v = indirect_interface(v);
    at(callee);
    try {
        CallContext cx{this};
        fn->emit(*fn, std::span<const Value>(&v, 1), cx, *out);
    } catch (FuncError& e) {
        // A failure inside the function is reported at the whole command, as eval_call does, so
        // the message does not depend on which path ran the action.
        at(c1);
        errorf("error calling " + static_cast<const IdentifierNode*>(callee)->ident + ": " + e.msg);
    }
    return true;
}

// A resolved table function that takes any values (func(...interface {})),
// or nullptr (not resolved yet, a built-in, or another signature).
inline const Function* ExecState::escaper_like(const IdentifierNode* id) {
    // Read first and with acquire: it pairs with the release store that eval_function makes after
    // storing fn, so a value of 0 or more means the fn read below is the resolved one.
    if (id->builtin.load(std::memory_order_acquire) < 0) return nullptr;
    const Function* fn = id->fn.load(std::memory_order_relaxed);
    if (fn && fn->variadic && fn->params.size() == 1 && !fn->params[0]) return fn;
    return nullptr;
}

Value ExecState::eval_operand(const Value& dot, const Node* n) {
    at(n);
    switch (n->type) {
        case NodeType::Dot: return dot;
        case NodeType::Field: {
            auto& ident = static_cast<const FieldNode*>(n)->ident;
            if (ident.size() == 1) return field_fast(dot, ident[0], n, dot);
            Value r = dot;
            for (auto& f : ident) r = field_fast(dot, f, n, r);
            return r;
        }
        default: {  // Variable
            auto* v = static_cast<const VariableNode*>(n);
            Value r = var_value(v->key);
            for (auto& f : v->fields) r = field_fast(dot, f, n, r);
            return r;
        }
    }
}

// eval_field without arguments; a record (or a non-nil pointer to one)
// whose field was found before is read directly.
inline Value ExecState::field_fast(const Value& dot, const FieldName& field, const Node* node, const Value& r) {
    const TypeDesc* t = r.type;
    if (t && !r.iface) {
        // A nil pointer keeps its pointer type here, fails the struct test and so reaches
        // eval_field, which words the error. A pointer to a pointer takes the same way out.
        if (t->kind == Kind::Pointer && r.p) t = t->elem;
        if (t && t->kind == Kind::Struct) {
            const FieldDesc* fd = field.cache.load(std::memory_order_relaxed);
            auto fields = t->fields;
            // A cached descriptor is good for one record type. Finding it inside this type's field
            // array proves that it belongs here, with no name compared. If a node sees two record
            // types in turn, the test fails and eval_field searches by name and replaces the
            // cached entry.
            if (fd && fd >= fields.data() && fd < fields.data() + fields.size()) return fd->get(r.p);
        }
    }
    return eval_field(dot, field, node, {}, Value{}, false, r);
}

Value ExecState::eval_command(const Value& dot, const CommandNode* cmd, const Value& final, bool has_final,
                              bool* printed) {
    const Node* first = cmd->args[0].get();
    std::span<const NodePtr> args(cmd->args);
    switch (first->type) {
        case NodeType::Field: return eval_field_node(dot, static_cast<const FieldNode*>(first), args, final, has_final);
        case NodeType::Chain: return eval_chain_node(dot, static_cast<const ChainNode*>(first), args, final, has_final);
        case NodeType::Identifier:
            return eval_function(dot, static_cast<const IdentifierNode*>(first), cmd, args, final, has_final,
                                 printed);
        case NodeType::Pipe:
            // A parenthesised pipeline cannot take arguments. printed is not passed on, so its
            // value comes back to the enclosing pipeline instead of being written by an inner
            // function.
            not_a_function(args, has_final);
            return eval_pipeline(dot, static_cast<const PipeNode*>(first));
        case NodeType::Variable:
            return eval_variable_node(dot, static_cast<const VariableNode*>(first), args, final, has_final);
        default: break;
    }
    // What is left are constants and dot. An argument, written or piped, is refused before the
    // value is produced: {{1 | 2}} fails here because 2 is not a function.
    at(first);
    not_a_function(args, has_final);
    switch (first->type) {
        case NodeType::Bool: return make_bool(static_cast<const BoolNode*>(first)->value);
        case NodeType::Dot: return dot;
        case NodeType::Nil: errorf("nil is not a command");
        case NodeType::Number: return ideal_constant(static_cast<const NumberNode*>(first));
        case NodeType::String: return make_string(static_cast<const StringNode*>(first)->text);
        default: break;
    }
    errorf("can't evaluate command " + detail::quote(to_string(*first)));
}

Value ExecState::ideal_constant(const NumberNode* c) {
    at(c);
    const std::string& t = c->text;
    // Hex digits include e, so without this test 0x1e would be taken for a float by the search
    // below. A p marks a true hex float: 0x1p4 gives 16.0. is_rune is there for the same reason,
    // for a literal such as 'e'.
    bool is_hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                      t.find_first_of("pP") == std::string::npos;
    bool is_rune = !t.empty() && t[0] == '\'';
    if (c->is_complex) return make_complex(c->re, c->im);
    // The way the constant is written decides, not its value: 1e3 would fit an int as well, but
    // gives the float 1000.
    if (c->is_float && !is_hex_int && !is_rune && t.find_first_of(".eEpP") != std::string::npos)
        return make_float(c->f);
    if (c->is_int) return make_int(c->i);
    // Reached by constants that fit an unsigned 64-bit integer but not a signed one, such as
    // 18446744073709551615.
    if (c->is_uint) errorf(t + " overflows int");
    return Value{};
}

Value ExecState::eval_field_node(const Value& dot, const FieldNode* f, std::span<const NodePtr> args,
                                 const Value& final, bool has_final) {
    at(f);
    return eval_field_chain(dot, dot, f, f->ident, 0, args, final, has_final);
}

Value ExecState::eval_chain_node(const Value& dot, const ChainNode* c, std::span<const NodePtr> args,
                                 const Value& final, bool has_final) {
    at(c);
    if (c->field.empty()) errorf("internal error: no fields in evalChainNode");
    if (c->node->type == NodeType::Nil) errorf("indirection through explicit nil in " + to_string(*c));
    // Asking for rv_type() makes validate_type hand the value back unconverted, so whatever the
    // operand yields can serve as the receiver of the fields.
    Value pipe = eval_arg(dot, rv_type(), c->node.get());
    return eval_field_chain(dot, pipe, c, c->field, 0, args, final, has_final);
}

Value ExecState::eval_variable_node(const Value& dot, const VariableNode* v, std::span<const NodePtr> args,
                                    const Value& final, bool has_final) {
    at(v);
    Value value = var_value(v->key);
    // A plain variable takes no arguments. With fields after it they are passed on, and eval_field
    // decides about them for the last field.
    if (v->ident.size() == 1) {
        not_a_function(args, has_final);
        return value;
    }
    return eval_field_chain(dot, value, v, v->fields, 0, args, final, has_final);
}

Value ExecState::eval_field_chain(const Value& dot, Value receiver, const Node* node,
                                  const std::vector<FieldName>& ident, std::size_t from,
                                  std::span<const NodePtr> args, const Value& final, bool has_final) {
    std::size_t n = ident.size();
    // Written and piped arguments belong to the last field. The fields before it are evaluated
    // without arguments, each on the result of the one before.
    for (std::size_t i = from; i + 1 < n; ++i)
        receiver = eval_field(dot, ident[i], node, {}, Value{}, false, receiver);
    return eval_field(dot, ident[n - 1], node, args, final, has_final, receiver);
}

Value ExecState::eval_field(const Value&, const FieldName& field, const Node*, std::span<const NodePtr> args,
                            const Value&, bool has_final, const Value& receiver) {
    // A receiver without a value gives no value again instead of an error, so {{.M.a.b}} prints
    // "<no value>" when the map M has no key a. An interface slot that holds nil is an error.
    if (!receiver.type && !receiver.nil_iface) return Value{};
    const std::string& name = field.name;
    if (receiver.nil_iface) errorf("nil pointer evaluating interface {}." + name);
    Value r = receiver;
    r.iface = false;
    bool is_nil = false;
    // One pointer level is followed. After this, r is still a pointer in two cases: it was nil, or
    // it pointed to another pointer.
    if (r.kind() == Kind::Pointer) {
        if (!r.p) is_nil = true;
        else r = deref(r);
    }
    bool has_args = args.size() > 1 || has_final;
    switch (r.kind()) {
        case Kind::Struct: {
            const FieldDesc* fd = field.cache.load(std::memory_order_relaxed);
            auto fields = r.type->fields;
            if (!(fd && fd >= fields.data() && fd < fields.data() + fields.size())) {
                fd = nullptr;
                for (auto& x : fields)
                    if (x.name == name) { fd = &x; break; }
                if (fd) field.cache.store(fd, std::memory_order_relaxed);
            }
            if (fd) {
                if (has_args) errorf(name + " has arguments but cannot be invoked as function");
                return fd->get(r.p);
            }
            break;
        }
        case Kind::Map: {
            if (has_args) errorf(name + " is not a method but has arguments");
            Value out;
            if (map_lookup(r, name, out)) return out;
            return Value{};
        }
        case Kind::Pointer: {
            // For a nil pointer to a record two mistakes are told apart: a name the record lacks
            // ends in "can't evaluate field", while a name it has gives "nil pointer evaluating".
            const TypeDesc* e = r.type->elem;
            if (e && e->kind == Kind::Struct) {
                bool found = false;
                for (auto& x : e->fields)
                    if (x.name == name) found = true;
                if (!found) break;
            }
            if (is_nil) errorf("nil pointer evaluating " + type_name_of(receiver) + "." + name);
            break;
        }
        default: break;
    }
    errorf("can't evaluate field " + name + " in type " + type_name_of(receiver));
}

Value ExecState::eval_function(const Value& dot, const IdentifierNode* id, const Node* cmd,
                               std::span<const NodePtr> args, const Value& final, bool has_final,
                               bool* printed) {
    at(id);
    int b = id->builtin.load(std::memory_order_relaxed);
    const Function* fn = id->fn.load(std::memory_order_acquire);
    if (b < 0) {
        // The set's own table is asked first, so a function registered there under the name of a
        // built-in takes its place. A name found in neither is an error at the identifier.
        fn = set->function(id->ident);
        b = fn ? B_none : find_builtin(id->ident);
        if (!fn && b == B_none) errorf(detail::quote(id->ident) + " is not a defined function");
        id->fn.store(fn, std::memory_order_release);
        id->builtin.store(b, std::memory_order_release);
    }
    // An escaper-like function given only the piped value takes eval_call's
    // fast path.
    if (fn)
        return eval_call(dot, B_none, fn, Sig{fn->params, fn->variadic && !fn->params.empty()}, cmd, id->ident,
                         args, final, has_final, printed);
    return eval_call(dot, Builtin(b), nullptr, builtin_sig(Builtin(b)), cmd, id->ident, args, final, has_final,
                     nullptr);
}

Value ExecState::eval_call(const Value& dot, Builtin b, const Function* fn, Sig sig, const Node* node,
                           const std::string& name, std::span<const NodePtr> args_all, const Value& final,
                           bool has_final, bool* printed) {
    // The first entry is the function name itself. The span is empty when eval_arg evaluates a
    // bare name that stands as an argument.
    std::span<const NodePtr> args = args_all.empty() ? args_all : args_all.subspan(1);
    // Fast path for the escaping pass's commands: a func(...interface {})
    // given only the previous command's value.
    if (fn && args.empty() && has_final && fn->variadic && fn->params.size() == 1 && !fn->params[0]) {
        // Opening the interface is what validate_type would do for an interface {} parameter. With
        // one value and one such parameter the count and type checks below could not fail, so they
        // are skipped.
        Value a = final;
        if (a.iface) a = indirect_interface(a);
        try {
            CallContext cx{this};
            if (printed && fn->emit) {
                fn->emit(*fn, std::span<const Value>(&a, 1), cx, *out);
                *printed = true;
                return Value{};
            }
            return call_function(*fn, std::span<const Value>(&a, 1), cx);
        } catch (FuncError& e) {
            at(node);
            errorf("error calling " + name + ": " + e.msg);
        }
    }
    std::size_t num_in = args.size() + (has_final ? 1 : 0);
    std::size_t nparams = sig.params.size();
    std::size_t num_fixed = args.size();
    // Arguments up to num_fixed are checked against their own parameter, later ones against the
    // last. printf has the parameters string and interface {}, so num_fixed is 1, and printf "%d"
    // 3 takes "%d" as a string and 3 as interface {}.
    if (sig.variadic) {
        num_fixed = nparams - 1;
        if (num_in < num_fixed)
            errorf("wrong number of args for " + name + ": want at least " + std::to_string(nparams - 1) +
                   " got " + std::to_string(args.size()));
    } else if (num_in != nparams) {
        errorf("wrong number of args for " + name + ": want " + std::to_string(nparams) + " got " +
               std::to_string(num_in));
    }
    // Arguments are evaluated one at a time and the first that settles the result is returned as
    // it is, so or "x" (f) gives "x" without calling f. If none settles it, the last is the
    // result, and a piped value counts as the last. This has to come before the loops below, which
    // evaluate the full list.
    if (b == B_and || b == B_or) {
        Value v;
        for (auto& a : args) {
            v = eval_arg(dot, sig.params[0], a.get());
            if (truth(indirect_interface(v)) == (b == B_or)) return v;
        }
        if (has_final) v = validate_type(final, sig.params[0]);
        return v;
    }
    ArgVec argvec(num_in);
    std::size_t i = 0;
    for (; i < num_fixed && i < args.size(); ++i) argvec.push_back(eval_arg(dot, sig.params[i], args[i].get()));
    if (sig.variadic)
        for (; i < args.size(); ++i) argvec.push_back(eval_arg(dot, sig.params.back(), args[i].get()));
    if (has_final) {
        Param t = sig.params.back();
        // With few written arguments the piped value lands in a fixed place. In {{"%d" | printf}}
        // num_in is 1, and index 0 is below num_fixed, so it is checked as the string. In {{3 |
        // printf "%d"}} its index is 1, which is not, and the interface {} parameter applies.
        if (sig.variadic && num_in - 1 < num_fixed) t = sig.params[num_in - 1];
        argvec.push_back(validate_type(final, t));
    }
    std::span<const Value> argv = argvec.span();
    try {
        if (fn) {
            CallContext cx{this};
            if (printed && fn->emit) {
                fn->emit(*fn, argv, cx, *out);
                *printed = true;
                return Value{};
            }
            return call_function(*fn, argv, cx);
        }
        return call_builtin(b, argv);
    } catch (FuncError& e) {
        // Evaluating the arguments has moved the current node, so it is set back to the command
        // before the error is worded.
        at(node);
        errorf("error calling " + name + ": " + e.msg);
    }
}

Value ExecState::validate_type(const Value& v0, Param p) {
    Value v = v0;
    // No value at all: parameters that take anything get it as it is, kinds that can be nil get a
    // null reference of the wanted type, and the rest, such as int or string, are an error.
    if (!v.type && !v.nil_iface) {
        if (is_any(p) || is_rv(p)) return Value{};
        Kind k = p->kind;
        if (k == Kind::Map || k == Kind::Slice || k == Kind::Pointer || k == Kind::Func) return make_ref(p, nullptr);
        errorf("invalid value; expected " + std::string(p->name));
    }
    if (is_rv(p)) return v;
    if (is_any(p)) return indirect_interface(v);
    if (v.iface || !same_type(v.type, p)) {
        // A value from an interface slot is judged by what the slot holds. If that is not the
        // wanted type either, the unwrapped value goes on to the pointer test below.
        if (v.iface && !v.nil_iface) {
            v = indirect_interface(v);
            if (same_type(v.type, p)) return v;
        }
        // A pointer to the wanted type is accepted by reading through it, one level deep, and a
        // nil one is an error. The reverse, taking the address of a value, is not tried.
        if (v.kind() == Kind::Pointer && !v.iface && same_type(v.type->elem, p)) {
            if (!v.p) errorf("dereference of nil pointer of type " + std::string(p->name));
            return deref(v);
        }
        errorf("wrong type for value; expected " + std::string(p->name) + "; got " + type_name_of(v));
    }
    return v;
}

Value ExecState::eval_arg(const Value& dot, Param p, const Node* n) {
    at(n);
    // The node kinds handled in this switch yield a value whose type is checked afterwards.
    // Literals fall through to the code below, because they take on the parameter's type: 1
    // becomes 1.0 for a float parameter and stays an int for an interface {} one.
    switch (n->type) {
        case NodeType::Dot: return validate_type(dot, p);
        case NodeType::Nil:
            if (is_any(p) || is_rv(p)) return Value{};
            if (p->kind == Kind::Map || p->kind == Kind::Slice || p->kind == Kind::Pointer || p->kind == Kind::Func)
                return make_ref(p, nullptr);
            errorf("cannot assign nil to " + std::string(p->name));
        case NodeType::Field: {
            auto* f = static_cast<const FieldNode*>(n);
            at(f);
            return validate_type(eval_field_chain(dot, dot, f, f->ident, 0, {}, Value{}, false), p);
        }
        case NodeType::Variable:
            return validate_type(eval_variable_node(dot, static_cast<const VariableNode*>(n), {}, Value{}, false), p);
        case NodeType::Pipe: return validate_type(eval_pipeline(dot, static_cast<const PipeNode*>(n)), p);
        case NodeType::Identifier:
            return validate_type(eval_function(dot, static_cast<const IdentifierNode*>(n), n, {}, Value{}, false), p);
        case NodeType::Chain:
            return validate_type(eval_chain_node(dot, static_cast<const ChainNode*>(n), {}, Value{}, false), p);
        default: break;
    }
    if (is_any(p) || is_rv(p)) return eval_empty_interface(dot, n);
    const TypeDesc* t = p;
    switch (t->kind) {
        case Kind::Bool:
            if (n->type == NodeType::Bool) return make_bool(static_cast<const BoolNode*>(n)->value);
            errorf("expected bool; found " + to_string(*n));
        case Kind::Complex:
            if (n->type == NodeType::Number) {
                auto* num = static_cast<const NumberNode*>(n);
                if (num->is_complex) return make_complex(num->re, num->im);
                // A real number serves as a complex one with an imaginary part of 0.
                if (num->is_float) return make_complex(num->f, 0);
            }
            errorf("expected complex; found " + to_string(*n));
        case Kind::Float:
            if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->is_float) {
                Value v = make_float(static_cast<const NumberNode*>(n)->f);
                // The constant takes the parameter's own type in place of the one make_float
                // chose. The string case below does the same.
                v.type = t;
                return v;
            }
            errorf("expected float; found " + to_string(*n));
        case Kind::Int:
            if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->is_int)
                return make_int(static_cast<const NumberNode*>(n)->i, t);
            errorf("expected integer; found " + to_string(*n));
        case Kind::String:
            if (n->type == NodeType::String) {
                Value v = make_string(static_cast<const StringNode*>(n)->text);
                v.type = t;
                return v;
            }
            errorf("expected string; found " + to_string(*n));
        default: break;
    }
    errorf("can't handle " + to_string(*n) + " for arg of type " + std::string(t->name));
}

// There is no parameter type to guide the conversion, so a constant gets its natural type; for
// numbers ideal_constant decides.
Value ExecState::eval_empty_interface(const Value& dot, const Node* n) {
    at(n);
    switch (n->type) {
        case NodeType::Bool: return make_bool(static_cast<const BoolNode*>(n)->value);
        case NodeType::Dot: return dot;
        case NodeType::Field: {
            auto* f = static_cast<const FieldNode*>(n);
            return eval_field_chain(dot, dot, f, f->ident, 0, {}, Value{}, false);
        }
        case NodeType::Identifier:
            return eval_function(dot, static_cast<const IdentifierNode*>(n), n, {}, Value{}, false);
        case NodeType::Nil: errorf("evalEmptyInterface: nil (can't happen)");
        case NodeType::Number: return ideal_constant(static_cast<const NumberNode*>(n));
        case NodeType::String: return make_string(static_cast<const StringNode*>(n)->text);
        case NodeType::Variable: return eval_variable_node(dot, static_cast<const VariableNode*>(n), {}, Value{}, false);
        case NodeType::Pipe: return eval_pipeline(dot, static_cast<const PipeNode*>(n));
        default: break;
    }
    errorf("can't handle assignment of " + to_string(*n) + " to empty interface argument");
}

// ---- Built-in functions -------------------------------------------------------

namespace {

enum class BK { Invalid, Bool, Int, Uint, Float, Complex, String };

BK basic_kind(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool: return BK::Bool;
        // The kind says nothing about the sign, so the byte type is told apart by its name. The
        // distinction matters to fn_eq and fn_lt, which treat a signed value against a byte as a
        // case of its own.
        case Kind::Int: return v.type->name == "uint8" ? BK::Uint : BK::Int;
        case Kind::Float: return BK::Float;
        case Kind::Complex: return BK::Complex;
        case Kind::String: return BK::String;
        default: return BK::Invalid;
    }
}

// A record is comparable when its fields are, checked recursively, so a single map or list deep
// inside rules it out. Nil and pointers count as comparable.
bool comparable(const Value& v) {
    switch (v.kind()) {
        case Kind::Map: case Kind::Slice: case Kind::Func: return false;
        case Kind::Struct:
            for (std::size_t i = 0; i < v.type->fields.size(); ++i)
                if (!comparable(struct_field(v, i))) return false;
            return true;
        default: return true;
    }
}

bool deep_equal_go(const Value& a0, const Value& b0) {
    // Interface slots are opened on both sides, at the top and again for the fields of a record,
    // so a slot holding 3 equals a plain 3 of the same type. No value equals no value and nothing
    // else.
    Value a = indirect_interface(a0), b = indirect_interface(b0);
    if (!a.type || !b.type) return !a.type && !b.type;
    if (!same_type(a.type, b.type)) return false;
    switch (a.kind()) {
        case Kind::Bool: return a.b == b.b;
        case Kind::Int: return a.i == b.i;
        case Kind::Float: return a.d == b.d;
        case Kind::String: return a.str() == b.str();
        case Kind::Complex: {
            auto* x = static_cast<const double*>(a.p);
            auto* y = static_cast<const double*>(b.p);
            return x[0] == y[0] && x[1] == y[1];
        }
        // Pointers are equal when they are the same address; the targets are not compared.
        case Kind::Pointer: return a.p == b.p;
        case Kind::Struct:
            for (std::size_t i = 0; i < a.type->fields.size(); ++i)
                if (!deep_equal_go(struct_field(a, i), struct_field(b, i))) return false;
            return true;
        default: return a.p == b.p;
    }
}

// "non-comparable type %s: %v" of the value and its type.
std::string non_comparable(const Value& v) {
    std::string s = "non-comparable type ";
    Value args[1] = {v};
    detail::fmt_sprintf(s, "%s", args);
    s += ": ";
    s += v.type->name;
    return s;
}

// True when the first argument equals at least one of the others: eq .X 1 2 asks whether .X is 1
// or 2. It stops at the first match, so eq 1 1 "a" is true and the mismatched "a" is not looked
// at.
bool fn_eq(const Value& a1, std::span<const Value> rest) {
    Value arg1 = indirect_interface(a1);
    if (arg1.type && !comparable(arg1))
        throw FuncError{non_comparable(arg1)};
    if (rest.empty()) throw FuncError{"missing argument for comparison"};
    BK k1 = basic_kind(arg1);
    for (auto& a : rest) {
        Value arg = indirect_interface(a);
        BK k2 = basic_kind(arg);
        bool t = false;
        if (k1 != k2) {
            // A signed value and a byte are compared as numbers, and a negative one equals no
            // byte. Other unlike kinds are an error, except when one side is nil: then no branch
            // applies and the answer is false.
            if (k1 == BK::Int && k2 == BK::Uint) t = arg1.i >= 0 && arg1.i == arg.i;
            else if (k1 == BK::Uint && k2 == BK::Int) t = arg.i >= 0 && arg1.i == arg.i;
            else if (arg1.type && arg.type) throw FuncError{"incompatible types for comparison"};
        } else {
            switch (k1) {
                case BK::Bool: t = arg1.b == arg.b; break;
                case BK::Complex: t = deep_equal_go(arg1, arg); break;
                case BK::Float: t = arg1.d == arg.d; break;
                case BK::Int: case BK::Uint: t = arg1.i == arg.i; break;
                case BK::String: t = arg1.str() == arg.str(); break;
                case BK::Invalid:
                    // This case holds nil as well as records, pointers and other kinds without a
                    // basic form. If either side is nil, they are equal just when both are.
                    if (!arg.type || !arg1.type) {
                        t = !arg.type && !arg1.type;
                    } else {
                        if (!comparable(arg))
                            throw FuncError{non_comparable(arg)};
                        t = deep_equal_go(arg1, arg);
                    }
                    break;
            }
        }
        if (t) return true;
    }
    return false;
}

bool fn_lt(const Value& a1, const Value& a2) {
    Value arg1 = indirect_interface(a1);
    BK k1 = basic_kind(arg1);
    if (k1 == BK::Invalid) throw FuncError{"invalid type for comparison"};
    Value arg2 = indirect_interface(a2);
    BK k2 = basic_kind(arg2);
    if (k2 == BK::Invalid) throw FuncError{"invalid type for comparison"};
    if (k1 != k2) {
        // A negative number is below a byte whatever the byte is, and this has to be tested before
        // the cast, which would turn -1 into the largest unsigned value. The next line is the
        // mirror case: a byte is not below a negative number.
        if (k1 == BK::Int && k2 == BK::Uint) return arg1.i < 0 || std::uint64_t(arg1.i) < std::uint64_t(arg2.i);
        if (k1 == BK::Uint && k2 == BK::Int) return arg2.i >= 0 && std::uint64_t(arg1.i) < std::uint64_t(arg2.i);
        throw FuncError{"incompatible types for comparison"};
    }
    switch (k1) {
        // These kinds can be tested for equality but have no order.
        case BK::Bool: case BK::Complex: throw FuncError{"invalid type for comparison"};
        case BK::Float: return arg1.d < arg2.d;
        case BK::Int: return arg1.i < arg2.i;
        case BK::Uint: return std::uint64_t(arg1.i) < std::uint64_t(arg2.i);
        case BK::String: return arg1.str() < arg2.str();
        default: return false;
    }
}

// Built from the two basic comparisons; call_builtin gets gt as the negation of this and ge as the
// negation of fn_lt.
bool fn_le(const Value& a, const Value& b) {
    if (fn_lt(a, b)) return true;
    Value r[1] = {b};
    return fn_eq(a, r);
}

// indexArg: an integer index within [0, cap].
std::int64_t index_arg(const Value& index, std::size_t cap) {
    Value v = index;
    std::int64_t x;
    switch (v.kind()) {
        case Kind::Int: x = v.i; break;
        case Kind::Nil: throw FuncError{"cannot index slice/array with nil"};
        default: throw FuncError{"cannot index slice/array with type " + std::string(v.type->name)};
    }
    // cap itself is allowed, because the end of a slice may equal the length. B_index has to
    // refuse it separately: with 3 elements, index 3 passes here and fails there, while 4 fails
    // here. The sign is tested before the cast to unsigned.
    if (x < 0 || std::uint64_t(x) > cap) throw FuncError{"index out of range: " + std::to_string(x)};
    return x;
}

void eval_args_text(std::string& out, std::span<const Value> args) {
    // A lone string is taken as it stands, without going through the formatter.
    if (args.size() == 1 && args[0].kind() == Kind::String) { out.append(args[0].str()); return; }
    detail::fmt_sprint(out, args);
}

}  // namespace

// argv has passed the count and type checks in eval_call, so the fixed arguments are read without
// further tests. Failures are thrown as FuncError, and the caller adds the name and the position.
Value ExecState::call_builtin(Builtin b, std::span<const Value> argv) {
    switch (b) {
        case B_not: return make_bool(!truth(indirect_interface(argv[0])));
        case B_len: {
            // This has to come before indirect_interface, which turns a nil slot into no value and
            // would lead to a different message further down.
            if (argv[0].nil_iface) throw FuncError{"len of nil pointer"};
            Value item = indirect_interface(argv[0]);
            if (item.kind() == Kind::Pointer) {
                if (!item.p) throw FuncError{"len of nil pointer"};
                item = deref(item);
            }
            switch (item.kind()) {
                case Kind::String: return make_int(item.n);
                case Kind::Map: return make_int(std::int64_t(map_len(item)));
                case Kind::Slice: return make_int(std::int64_t(slice_len(item)));
                case Kind::Nil: throw FuncError{"reflect: call of reflect.Value.Type on zero Value"};
                default: throw FuncError{"len of type " + std::string(item.type->name)};
            }
        }
        case B_index: {
            Value item = indirect_interface(argv[0]);
            if (!item.type) throw FuncError{"index of untyped nil"};
            // Goes one level down per index: index .M "a" 2 reads element 2 of the list stored
            // under "a". Interfaces and pointers are opened again on each level, and an element
            // that turns out to be nil stops the descent with an error.
            for (std::size_t k = 1; k < argv.size(); ++k) {
                Value index = indirect_interface(argv[k]);
                item = indirect_interface(item);
                if (item.kind() == Kind::Pointer) {
                    if (!item.p) throw FuncError{"index of nil pointer"};
                    item = deref(item);
                }
                if (!item.type) throw FuncError{"index of untyped nil"};
                switch (item.kind()) {
                    case Kind::Slice: {
                        std::size_t n = slice_len(item);
                        std::int64_t x = index_arg(index, n);
                        if (std::size_t(x) >= n) throw FuncError{"reflect: slice index out of range"};
                        item = slice_at(item, std::size_t(x));
                        break;
                    }
                    case Kind::String: {
                        std::int64_t x = index_arg(index, item.n);
                        if (std::size_t(x) >= item.n) throw FuncError{"reflect: string index out of range"};
                        // The cast to unsigned char keeps bytes above 127 positive where char is
                        // signed. Indexing counts bytes, not characters: index "é" 0 gives 195,
                        // the first of its two UTF-8 bytes.
                        item = make_int(static_cast<unsigned char>(item.str()[std::size_t(x)]), type_uint8());
                        break;
                    }
                    case Kind::Map: {
                        if (!index.type) throw FuncError{"value is nil; should be of type string"};
                        if (index.kind() != Kind::String)
                            throw FuncError{"value has type " + std::string(index.type->name) + "; should be string"};
                        Value out;
                        // A missing key gives the zero value kept in the map's type, whereas .key
                        // in eval_field gives no value.
                        if (map_lookup(item, index.str(), out)) item = out;
                        else item = item.type->map->zero;
                        break;
                    }
                    default: throw FuncError{"can't index item of type " + std::string(item.type->name)};
                }
            }
            return item;
        }
        case B_slice: {
            Value item = indirect_interface(argv[0]);
            if (!item.type) throw FuncError{"slice of untyped nil"};
            std::size_t nidx = argv.size() - 1;
            if (nidx > 3) throw FuncError{"too many slice indexes: " + std::to_string(nidx)};
            std::size_t cap;
            switch (item.kind()) {
                case Kind::String:
                    if (nidx == 3) throw FuncError{"cannot 3-index slice a string"};
                    cap = item.n;
                    break;
                // The length serves as the capacity, so a slice cannot be extended beyond the last
                // element of its source.
                case Kind::Slice: cap = slice_len(item); break;
                default: throw FuncError{"can't slice item of type " + std::string(item.type->name)};
            }
            // With no index the whole item is taken; the first index replaces the start and the
            // second the end. A third is checked against the capacity and the second, but does not
            // change the window that results.
            std::int64_t idx[3] = {0, std::int64_t(item.kind() == Kind::String ? item.n : slice_len(item)), 0};
            for (std::size_t k = 0; k < nidx; ++k) idx[k] = index_arg(indirect_interface(argv[k + 1]), cap);
            if (idx[0] > idx[1])
                throw FuncError{"invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1])};
            if (nidx == 3 && idx[1] > idx[2])
                throw FuncError{"invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2])};
            if (item.kind() == Kind::String) {
                Value v = item;
                // The result points into the source string and copies nothing: slice "hello" 1 3
                // moves p on by 1 and sets n to 2, giving "el". Offsets count bytes.
                v.p = static_cast<const char*>(item.p) + idx[0];
                v.n = std::uint32_t(idx[1] - idx[0]);
                return v;
            }
            // The new type keeps the source's name and element type, so same_type still matches,
            // but reads its elements through sub_slice_ops. The object is stored in the list
            // first, because the returned Value needs its final address.
            subslices.push_back(SubSlice{item, std::size_t(idx[0]), std::size_t(idx[1] - idx[0]),
                                         TypeDesc{Kind::Slice, item.type->name, {}, item.type->elem, nullptr,
                                                  sub_slice_ops()}});
            return make_ref(&subslices.back().desc, &subslices.back());
        }
        case B_eq: return make_bool(fn_eq(argv[0], argv.subspan(1)));
        case B_ne: return make_bool(!fn_eq(argv[0], argv.subspan(1)));
        case B_lt: return make_bool(fn_lt(argv[0], argv[1]));
        case B_le: return make_bool(fn_le(argv[0], argv[1]));
        case B_gt: return make_bool(!fn_le(argv[0], argv[1]));
        case B_ge: return make_bool(!fn_lt(argv[0], argv[1]));
        case B_print: {
            std::string s;
            detail::fmt_sprint(s, argv);
            return make_string(keep(s));
        }
        case B_println: {
            std::string s;
            detail::fmt_sprintln(s, argv);
            return make_string(keep(s));
        }
        case B_printf: {
            std::string s;
            // str() can be read directly, because builtin_sig declares the first parameter as a
            // string and eval_call has checked it.
            detail::fmt_sprintf(s, argv[0].str(), argv.subspan(1));
            return make_string(keep(s));
        }
        case B_html: case B_js: case B_urlquery: {
            std::string t, s;
            eval_args_text(t, argv);
            if (b == B_html) detail::html_escape(s, t);
            else if (b == B_js) detail::js_escape(s, t);
            else detail::query_escape(s, t);
            return make_string(keep(s));
        }
        case B_call: {
            Value fnv = indirect_interface(argv[0]);
            if (!fnv.type) throw FuncError{"call of nil"};
            if (fnv.kind() != Kind::Func) throw FuncError{"non-function of type " + std::string(fnv.type->name)};
            auto* f = static_cast<const Function*>(fnv.p);
            CallContext cx{this};
            return call_function(*f, argv.subspan(1), cx);
        }
        default: break;
    }
    throw FuncError{"unknown function"};
}

// The lowest address of this thread's stack plus a reserve.
static const char* stack_limit() {
    // Worked out once per thread, at its first execution, and then reused.
    thread_local const char* limit = [] {
        pthread_attr_t attr;
        const char* l = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr;
            std::size_t size;
            // The limit stays null when the system cannot describe the stack or the stack has 512
            // KiB or less, where the reserve would take up half of it or more. walk_template then
            // goes by the number of nested calls alone.
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 512 * 1024)
                l = static_cast<const char*>(addr) + 256 * 1024;
            pthread_attr_destroy(&attr);
        }
        return l;
    }();
    return limit;
}

// Output is appended to out, and after a failure the text written before the error is still there,
// so a caller that wants all or nothing has to drop it. err may be null. Exceptions other than
// ExecError pass through to the caller.
bool Set::execute(const Tree& t, const Value& data, std::string& out, std::string* err) const {
    ExecState s;
    s.set = this;
    s.tmpl = &t;
    s.out = &out;
    s.stack_limit = stack_limit();
    s.vars.reserve(16);
    // The first variable is $, set to the data. walk_template likewise starts the variables of a
    // called template with a $ of its own.
    s.vars.push_back({ExecState::dollar(), data});
    try {
        if (!t.root) s.errorf(detail::quote(t.name) + " is an incomplete or empty template");
        s.walk_list(data, t.root.get());
    } catch (ExecError& e) {
        if (err) *err = std::move(e.msg);
        return false;
    }
    return true;
}

bool Set::execute(std::string_view name, const Value& data, std::string& out, std::string* err) const {
    const Tree* t = lookup(name);
    // An unknown name fails before anything is executed, so out is left as it was.
    if (!t) {
        if (err)
            *err = "template: no template " + detail::quote(name) + " associated with template " +
                   detail::quote(name_);
        return false;
    }
    return execute(*t, data, out, err);
}

}  // namespace gotemplate

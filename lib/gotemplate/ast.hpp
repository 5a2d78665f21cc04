// gotemplate/ast.hpp: the parse tree, node for node as Go's text/template/parse.
//
// NOTE to thtml and web (published by tcore): this header is stable; it may
// grow, but what is here keeps its meaning.
//
// Every node has its NodeType and its byte offset (pos) in the source text of
// its Tree. Children are owned by std::unique_ptr; clone() copies a subtree
// (clone_tree() a whole template) so that the escaping pass can make a copy
// of a template under a new name. Nodes hold small caches that the executor
// fills on first use (atomics, so concurrent first executions are safe);
// editing a node (e.g. TemplateNode::name) must go through the setters that
// reset them, and must happen before the tree is executed, or while no
// execution runs.
//
// The escaping pass may: walk every node (switch on Node::type and
// static_cast), append or insert CommandNodes whose first argument is an
// IdentifierNode naming a function of the set (make_escaper_command()), replace
// TextNode::text, call set_name() on a TemplateNode, and add trees to the set
// (Set::add_tree in template.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gotemplate {

struct Function;
struct TypeDesc;
struct FieldDesc;
struct Tree;

enum class NodeType : std::uint8_t {
    Text, Action, Bool, Chain, Command, Dot, Field, Identifier, If, List, Nil,
    Number, Pipe, Range, String, Template, Variable, With, Comment, Break,
    Continue
};

using Pos = std::uint32_t;  // byte offset in the tree's text

struct Node {
    NodeType type;
    Pos pos;
    Node(NodeType t, Pos p) : type(t), pos(p) {}
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};
using NodePtr = std::unique_ptr<Node>;

// A field name in a chain, with the executor's cache of where it was last
// found (the FieldDesc of the record type last seen).
struct FieldName {
    std::string name;
    mutable std::atomic<const FieldDesc*> cache{nullptr};
    explicit FieldName(std::string n) : name(std::move(n)) {}
    FieldName(const FieldName& o) : name(o.name) {}
};

struct ListNode : Node {
    std::vector<NodePtr> nodes;
    explicit ListNode(Pos p) : Node(NodeType::List, p) {}
};

struct TextNode : Node {
    std::string text;
    TextNode(Pos p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
};

struct CommentNode : Node {
    std::string text;  // "/* ... */" as written
    CommentNode(Pos p, std::string t) : Node(NodeType::Comment, p), text(std::move(t)) {}
};

struct VariableNode : Node {
    std::vector<std::string> ident;  // "$x" then field names: $x.a.b
    std::vector<FieldName> fields;   // ident[1..] with caches
    std::string_view key;            // ident[0], interned (see intern_name)
    VariableNode(Pos p, std::vector<std::string> id);
};

struct CommandNode : Node {
    std::vector<NodePtr> args;  // identifier, field, dot, literal, pipe, ...
    explicit CommandNode(Pos p) : Node(NodeType::Command, p) {}
};

struct PipeNode : Node {
    int line = 0;
    bool is_assign = false;  // "=" rather than ":="
    std::vector<std::unique_ptr<VariableNode>> decl;
    std::vector<std::unique_ptr<CommandNode>> cmds;
    PipeNode(Pos p, int l) : Node(NodeType::Pipe, p), line(l) {}
};

struct ActionNode : Node {
    int line = 0;
    std::unique_ptr<PipeNode> pipe;
    ActionNode(Pos p, int l, std::unique_ptr<PipeNode> pp)
        : Node(NodeType::Action, p), line(l), pipe(std::move(pp)) {}
};

// A function name. fn is resolved by the executor on first use against the
// set's function table (built-ins are resolved to builtin != 0).
struct IdentifierNode : Node {
    std::string ident;
    mutable std::atomic<const Function*> fn{nullptr};
    mutable std::atomic<int> builtin{-1};  // -1: not resolved yet
    IdentifierNode(Pos p, std::string id) : Node(NodeType::Identifier, p), ident(std::move(id)) {}
};

struct DotNode : Node { explicit DotNode(Pos p) : Node(NodeType::Dot, p) {} };
struct NilNode : Node { explicit NilNode(Pos p) : Node(NodeType::Nil, p) {} };

struct FieldNode : Node {
    std::vector<FieldName> ident;  // .a.b.c → a, b, c
    explicit FieldNode(Pos p) : Node(NodeType::Field, p) {}
};

// (pipeline).a.b or $x's chained fields on a non-field operand.
struct ChainNode : Node {
    NodePtr node;
    std::vector<FieldName> field;
    ChainNode(Pos p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
};

struct BoolNode : Node {
    bool value;
    BoolNode(Pos p, bool v) : Node(NodeType::Bool, p), value(v) {}
};

// A numeric constant, with every interpretation that fits (as Go's parser).
struct NumberNode : Node {
    bool is_int = false, is_uint = false, is_float = false, is_complex = false;
    bool is_char = false;  // a character literal ('a'): type int32 (rune)
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    double re = 0, im = 0;  // complex
    std::string text;       // as written
    NumberNode(Pos p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
};

struct StringNode : Node {
    std::string quoted;  // as written, quotes included
    std::string text;    // the value
    StringNode(Pos p, std::string q, std::string t)
        : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
};

// if, range, with.
struct BranchNode : Node {
    int line = 0;
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list;
    std::unique_ptr<ListNode> else_list;  // may be null
    BranchNode(NodeType t, Pos p, int l) : Node(t, p), line(l) {}
};

struct BreakNode : Node {
    int line;
    BreakNode(Pos p, int l) : Node(NodeType::Break, p), line(l) {}
};
struct ContinueNode : Node {
    int line;
    ContinueNode(Pos p, int l) : Node(NodeType::Continue, p), line(l) {}
};

// {{template "name" pipeline}}.
struct TemplateNode : Node {
    int line = 0;
    std::string name;
    std::unique_ptr<PipeNode> pipe;  // may be null
    mutable std::atomic<const Tree*> target{nullptr};  // executor's cache
    TemplateNode(Pos p, int l, std::string n) : Node(NodeType::Template, p), line(l), name(std::move(n)) {}
    void set_name(std::string n) { name = std::move(n); target.store(nullptr); }
};

// One named template: its name, the name of the text it was parsed from
// (ParseName, used in error locations), the whole source text (shared by
// all trees parsed from it), and its body.
struct Tree {
    std::string name;
    std::string parse_name;
    std::shared_ptr<const std::string> text;
    std::unique_ptr<ListNode> root;
};

// The one stored copy of a variable name, for the life of the process:
// equal names give views with the same data(), so the executor compares
// variable names by address.
std::string_view intern_name(std::string_view name);

// Deep copies.
NodePtr clone(const Node& n);
std::unique_ptr<ListNode> clone_list(const ListNode& n);
std::unique_ptr<PipeNode> clone_pipe(const PipeNode& n);
std::unique_ptr<Tree> clone_tree(const Tree& t, std::string new_name);

// A command that calls function `name` (of the set's table) at pos; the
// executor passes the previous command's value as the last argument.
std::unique_ptr<CommandNode> make_escaper_command(Pos pos, std::string name);

// Go's String() of a node ("{{.X | f}}", ".X", "$x", "\"s\"", ...), used in
// error contexts ("at <.X>").
std::string to_string(const Node& n);

// "NAME:LINE:COL" of a node in tree t, as Go's ErrorContext gives it, and
// the node's text for "at <...>".
std::string location(const Tree& t, const Node& n);

// True when the list holds only blanks and comments (an "empty" definition,
// which does not replace an earlier one).
bool is_empty_tree(const ListNode* n);

}  // namespace gotemplate

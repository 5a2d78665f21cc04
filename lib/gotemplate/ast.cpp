// Parse tree helpers: copies, Go's String() of nodes, error locations.
#include "gotemplate/ast.hpp"

#include <mutex>
#include <set>

#include "gotemplate/detail.hpp"

namespace gotemplate {

// Fills three views of one name: for "$x.a.b", ident becomes "$x", "a", "b", fields holds "a" and
// "b", and key is the interned "$x". Passing an already split ident, as clone does, gives the same
// pieces again.
VariableNode::VariableNode(Pos p, std::vector<std::string> id) : Node(NodeType::Variable, p) {
    // "$x.a.b" may arrive as one text; split it at the dots.
    for (auto& part : id) {
        std::size_t start = 0;
        for (;;) {
            auto dot = part.find('.', start);
            ident.push_back(part.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // Starts at 1 because ident[0] is the variable itself, not a field looked up on its value.
    for (std::size_t i = 1; i < ident.size(); ++i) fields.emplace_back(ident[i]);
    if (!ident.empty()) key = intern_name(ident[0]);
}

// Gives one shared copy of each distinct name, so equal names yield views of the same storage. The
// views outlive the nodes that asked for them: set elements do not move on insertion and none is
// erased here. The set therefore grows with every new name.
std::string_view intern_name(std::string_view name) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> names;
    // Covers both the search and the insertion, so two threads cannot change the set at once.
    // Reading a returned view needs no lock, since the stored string never changes.
    std::lock_guard<std::mutex> lock(mu);
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name).first;
    return *it;
}

// Deep copy that returns the concrete type, so clone and the node constructors can store it
// without a cast. Declared variables go through the VariableNode constructor, which works out
// their fields and key again.
std::unique_ptr<PipeNode> clone_pipe(const PipeNode& n) {
    auto p = std::make_unique<PipeNode>(n.pos, n.line);
    p->is_assign = n.is_assign;
    for (auto& d : n.decl) p->decl.push_back(std::make_unique<VariableNode>(d->pos, d->ident));
    for (auto& c : n.cmds) {
        auto cc = std::make_unique<CommandNode>(c->pos);
        for (auto& a : c->args) cc->args.push_back(clone(*a));
        p->cmds.push_back(std::move(cc));
    }
    return p;
}

// Children may be of any node type, so each goes through clone, which comes back here for nested
// lists; their order is kept.
std::unique_ptr<ListNode> clone_list(const ListNode& n) {
    auto l = std::make_unique<ListNode>(n.pos);
    for (auto& c : n.nodes) l->nodes.push_back(clone(*c));
    return l;
}

// Copies a whole subtree, sharing no child node with the source. The type tag alone decides each
// static_cast, so it must match the node's real class. Positions are carried over, so location
// still points into the same source text.
NodePtr clone(const Node& n) {
    switch (n.type) {
        case NodeType::List: return clone_list(static_cast<const ListNode&>(n));
        case NodeType::Text: return std::make_unique<TextNode>(n.pos, static_cast<const TextNode&>(n).text);
        case NodeType::Comment:
            return std::make_unique<CommentNode>(n.pos, static_cast<const CommentNode&>(n).text);
        case NodeType::Variable:
            return std::make_unique<VariableNode>(n.pos, static_cast<const VariableNode&>(n).ident);
        case NodeType::Command: {
            auto& c = static_cast<const CommandNode&>(n);
            auto cc = std::make_unique<CommandNode>(c.pos);
            for (auto& a : c.args) cc->args.push_back(clone(*a));
            return cc;
        }
        case NodeType::Pipe: return clone_pipe(static_cast<const PipeNode&>(n));
        case NodeType::Action: {
            auto& a = static_cast<const ActionNode&>(n);
            // The pipe is dereferenced without a test, so an action node must have one.
            return std::make_unique<ActionNode>(a.pos, a.line, clone_pipe(*a.pipe));
        }
        case NodeType::Identifier:
            return std::make_unique<IdentifierNode>(n.pos, static_cast<const IdentifierNode&>(n).ident);
        case NodeType::Dot: return std::make_unique<DotNode>(n.pos);
        case NodeType::Nil: return std::make_unique<NilNode>(n.pos);
        case NodeType::Field: {
            auto& f = static_cast<const FieldNode&>(n);
            auto c = std::make_unique<FieldNode>(f.pos);
            // Each element is built anew from its name alone; nothing else it may hold is carried
            // over.
            for (auto& x : f.ident) c->ident.emplace_back(x.name);
            return c;
        }
        case NodeType::Chain: {
            auto& f = static_cast<const ChainNode&>(n);
            auto c = std::make_unique<ChainNode>(f.pos, clone(*f.node));
            for (auto& x : f.field) c->field.emplace_back(x.name);
            return c;
        }
        case NodeType::Bool: return std::make_unique<BoolNode>(n.pos, static_cast<const BoolNode&>(n).value);
        case NodeType::Number: {
            auto& x = static_cast<const NumberNode&>(n);
            auto c = std::make_unique<NumberNode>(x.pos, x.text);
            // The constructor gets only the text; the kind flags and the values are copied one by
            // one, so a member added to NumberNode must be added here too.
            c->is_int = x.is_int; c->is_uint = x.is_uint; c->is_float = x.is_float;
            c->is_complex = x.is_complex; c->is_char = x.is_char;
            c->i = x.i; c->u = x.u; c->f = x.f; c->re = x.re; c->im = x.im;
            return c;
        }
        case NodeType::String: {
            auto& s = static_cast<const StringNode&>(n);
            return std::make_unique<StringNode>(s.pos, s.quoted, s.text);
        }
        // The three kinds share BranchNode and differ only in the tag passed on. The pipe and the
        // main list must be present; only the else list may be null.
        case NodeType::If: case NodeType::Range: case NodeType::With: {
            auto& b = static_cast<const BranchNode&>(n);
            auto c = std::make_unique<BranchNode>(b.type, b.pos, b.line);
            c->pipe = clone_pipe(*b.pipe);
            c->list = clone_list(*b.list);
            if (b.else_list) c->else_list = clone_list(*b.else_list);
            return c;
        }
        case NodeType::Break: return std::make_unique<BreakNode>(n.pos, static_cast<const BreakNode&>(n).line);
        case NodeType::Continue:
            return std::make_unique<ContinueNode>(n.pos, static_cast<const ContinueNode&>(n).line);
        case NodeType::Template: {
            auto& t = static_cast<const TemplateNode&>(n);
            auto c = std::make_unique<TemplateNode>(t.pos, t.line, t.name);
            // A template call may have no argument, and the copy then keeps a null pipe.
            if (t.pipe) c->pipe = clone_pipe(*t.pipe);
            return c;
        }
    }
    return nullptr;
}

// Only the name changes. parse_name and text go over as they are, because the copied nodes'
// positions are offsets into that text and location reports them under parse_name. A tree without
// a root gives a copy without one.
std::unique_ptr<Tree> clone_tree(const Tree& t, std::string new_name) {
    auto c = std::make_unique<Tree>();
    c->name = std::move(new_name);
    c->parse_name = t.parse_name;
    c->text = t.text;
    if (t.root) c->root = clone_list(*t.root);
    return c;
}

// Builds a command of a single identifier, the form a bare function name has in a pipeline. Both
// nodes take the given position, so an error located at either points there.
std::unique_ptr<CommandNode> make_escaper_command(Pos pos, std::string name) {
    auto c = std::make_unique<CommandNode>(pos);
    c->args.push_back(std::make_unique<IdentifierNode>(pos, std::move(name)));
    return c;
}

// Declared ahead because write_pipe and write_list call it, and it calls them.
static void write(std::string& s, const Node& n);

// Joins declarations with commas and commands with bars: $i and $e over .Items and f give "$i, $e
// := .Items | f".
static void write_pipe(std::string& s, const PipeNode& p) {
    for (std::size_t i = 0; i < p.decl.size(); ++i) {
        if (i) s += ", ";
        write(s, *p.decl[i]);
    }
    if (!p.decl.empty()) s += " := ";
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
        if (i) s += " | ";
        write(s, *p.cmds[i]);
    }
}

static void write_list(std::string& s, const ListNode* l) {
    if (!l) return;
    for (auto& n : l->nodes) write(s, *n);
}

// Appends to one string throughout the recursion. Text nodes are written as stored, without
// delimiters, while actions and control nodes get their braces back.
static void write(std::string& s, const Node& n) {
    switch (n.type) {
        case NodeType::List: write_list(s, &static_cast<const ListNode&>(n)); return;
        case NodeType::Text: s += static_cast<const TextNode&>(n).text; return;
        case NodeType::Comment: s += "{{" + static_cast<const CommentNode&>(n).text + "}}"; return;
        case NodeType::Variable: {
            auto& v = static_cast<const VariableNode&>(n);
            for (std::size_t i = 0; i < v.ident.size(); ++i) {
                if (i) s += '.';
                s += v.ident[i];
            }
            return;
        }
        case NodeType::Command: {
            auto& c = static_cast<const CommandNode&>(n);
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                if (i) s += ' ';
                // A pipeline used as an argument needs its parentheses: without them, "f (g .X)"
                // would read as f with two arguments.
                if (c.args[i]->type == NodeType::Pipe) {
                    s += '(';
                    write(s, *c.args[i]);
                    s += ')';
                } else {
                    write(s, *c.args[i]);
                }
            }
            return;
        }
        case NodeType::Pipe: write_pipe(s, static_cast<const PipeNode&>(n)); return;
        case NodeType::Action:
            s += "{{";
            write_pipe(s, *static_cast<const ActionNode&>(n).pipe);
            s += "}}";
            return;
        case NodeType::Identifier: s += static_cast<const IdentifierNode&>(n).ident; return;
        case NodeType::Dot: s += '.'; return;
        case NodeType::Nil: s += "nil"; return;
        case NodeType::Field:
            for (auto& x : static_cast<const FieldNode&>(n).ident) { s += '.'; s += x.name; }
            return;
        case NodeType::Chain: {
            auto& c = static_cast<const ChainNode&>(n);
            // Without parentheses the fields would attach to the pipeline's last word: "(f
            // .X).Name" would turn into "f .X.Name".
            if (c.node->type == NodeType::Pipe) {
                s += '(';
                write(s, *c.node);
                s += ')';
            } else {
                write(s, *c.node);
            }
            for (auto& x : c.field) { s += '.'; s += x.name; }
            return;
        }
        case NodeType::Bool: s += static_cast<const BoolNode&>(n).value ? "true" : "false"; return;
        // Writes the stored text rather than a value formatted again, so the number keeps its
        // spelling.
        case NodeType::Number: s += static_cast<const NumberNode&>(n).text; return;
        case NodeType::String: s += static_cast<const StringNode&>(n).quoted; return;
        case NodeType::If: case NodeType::Range: case NodeType::With: {
            auto& b = static_cast<const BranchNode&>(n);
            s += n.type == NodeType::If ? "{{if " : n.type == NodeType::Range ? "{{range " : "{{with ";
            write_pipe(s, *b.pipe);
            s += "}}";
            write_list(s, b.list.get());
            // A branch nested in the else list is written in full, with an end of its own, so a
            // chain of conditions comes out as nested ifs.
            if (b.else_list) {
                s += "{{else}}";
                write_list(s, b.else_list.get());
            }
            s += "{{end}}";
            return;
        }
        case NodeType::Break: s += "{{break}}"; return;
        case NodeType::Continue: s += "{{continue}}"; return;
        case NodeType::Template: {
            auto& t = static_cast<const TemplateNode&>(n);
            // The node holds the bare name, so the quotes are added here.
            s += "{{template " + detail::quote(t.name);
            if (t.pipe) {
                s += ' ';
                write_pipe(s, *t.pipe);
            }
            s += "}}";
            return;
        }
    }
}

std::string to_string(const Node& n) {
    std::string s;
    write(s, n);
    return s;
}

// Gives "name:line:column", with lines counted from 1 and columns from 0, in bytes. For the text
// "ab\ncd" and position 4, the newline is at 2, so the line is 2 and the column is 4 - 2 - 1 = 1.
std::string location(const Tree& t, const Node& n) {
    std::size_t pos = n.pos;
    // The conditional makes a temporary string, which the reference keeps alive until the function
    // returns. With no text it is empty, and the result ends in ":1:0".
    const std::string& text = t.text ? *t.text : std::string();
    // Keeps the scan below inside the text when the position lies beyond its end.
    if (pos > text.size()) pos = text.size();
    int line = 1;
    std::size_t last_nl = std::string::npos;
    for (std::size_t i = 0; i < pos; ++i)
        if (text[i] == '\n') { ++line; last_nl = i; }
    std::size_t col = last_nl == std::string::npos ? pos : pos - last_nl - 1;
    return t.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col);
}

// True when the list holds only comments, white space and nested lists that are empty in the same
// sense. A null list counts as empty. The first other node, even a break or an action that would
// print nothing, settles the answer as false.
bool is_empty_tree(const ListNode* l) {
    if (!l) return true;
    for (auto& n : l->nodes) {
        switch (n->type) {
            case NodeType::Comment: break;
            case NodeType::Text: {
                const std::string& s = static_cast<const TextNode&>(*n).text;
                for (std::size_t i = 0; i < s.size();) {
                    int w;
                    // Steps by runes, not bytes, so that a space encoded in several bytes is
                    // tested as one character.
                    char32_t r = detail::decode_rune(s, i, &w);
                    if (!detail::is_unicode_space(r)) return false;
                    i += std::size_t(w);
                }
                break;
            }
            case NodeType::List:
                if (!is_empty_tree(static_cast<const ListNode*>(n.get()))) return false;
                break;
            default: return false;
        }
    }
    return true;
}

}  // namespace gotemplate

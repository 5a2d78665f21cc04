// tmpl/tree.cpp: what a parse tree can tell about itself: line and column
// of a position, emptiness, and the printed form of a node for error texts.
#include <cstdint>
#include <vector>

#include "goquote/quote.hpp"
#include "tmpl/syntax.hpp"

namespace tmpl {

// Answers questions about a finished tree without changing it. line() and location() turn a byte
// offset into a line and column by scanning the source text again on each call. print_node() walks
// the nodes recursively and appends their template form to one output string, with helpers for
// dotted names, parenthesized arguments and the control blocks.
int Tree::line(Pos p) const {
    int n = 1;
    const std::string& s = *source;
    // A newline at p belongs to the line it ends and is not counted. A position past the end gives
    // the last line.
    for (Pos i = 0; i < p && i < s.size(); ++i)
        if (s[i] == '\n') ++n;
    return n;
}

std::string Tree::location(Pos p) const {
    const std::string& s = *source;
    std::size_t end = std::min<std::size_t>(p, s.size());
    // The search starts one byte before the position, so a newline at the position itself is not
    // taken for the line's start. In "ab\ncd", position 4 finds the newline at 2 and gives column
    // 4 - 2 - 1 = 1.
    std::size_t nl = s.rfind('\n', end == 0 ? 0 : end - 1);
    std::size_t col = (nl == std::string::npos || end == 0) ? end : end - nl - 1;
    if (end == 0) col = 0;
    return parse_name + ":" + std::to_string(line(p)) + ":" + std::to_string(col);
}

bool Tree::is_empty() const {
    if (root == kNoNode) return true;
    // Only the root's direct items matter: any item other than Text, even an action that prints
    // nothing, makes the tree non-empty.
    for (NodeId id : kids(at(root))) {
        const Node& n = at(id);
        if (n.kind != NodeKind::Text) return false;
        for (char c : n.text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

namespace {

// One piece of pending output for print_node: a node printed in full, a
// node as a command argument (a pipeline in parentheses), a node's names,
// or fixed text.
struct Piece {
    enum Kind : std::uint8_t { Whole, Argument, Names, Fixed } kind;
    NodeId id = kNoNode;
    const char* text = nullptr;
    bool dot_first = false;
};

void append_names(std::string& out, const Tree& t, const Node& n, bool dot_first) {
    bool first = true;
    for (auto w : t.names(n)) {
        if (!first || dot_first) out += '.';
        out += w;
        first = false;
    }
}

}  // namespace

// The printed form comes out left to right: each node appends what it
// begins with at once and leaves the rest (children between fixed texts)
// on a stack in reverse order, so depth costs stack entries, not frames.
void print_node(std::string& out, const Tree& t, NodeId root) {
    std::vector<Piece> todo;
    todo.push_back({Piece::Whole, root});
    auto fixed = [&](const char* s) { todo.push_back({Piece::Fixed, kNoNode, s}); };
    auto whole = [&](NodeId id) { todo.push_back({Piece::Whole, id}); };
    auto argument = [&](NodeId id) { todo.push_back({Piece::Argument, id}); };
    while (!todo.empty()) {
        Piece p = todo.back();
        todo.pop_back();
        if (p.kind == Piece::Fixed) {
            out += p.text;
            continue;
        }
        if (p.id == kNoNode) continue;
        const Node& n = t.at(p.id);
        if (p.kind == Piece::Names) {
            append_names(out, t, n, p.dot_first);
            continue;
        }
        if (p.kind == Piece::Argument && n.kind == NodeKind::Pipeline) {
            out += '(';
            fixed(")");
            whole(p.id);
            continue;
        }
        switch (n.kind) {
            case NodeKind::List: {
                auto kids = t.kids(n);
                for (std::size_t i = kids.size(); i-- > 0;) whole(kids[i]);
                break;
            }
            case NodeKind::Text: out += n.text; break;
            case NodeKind::Action:
                out += "{{";
                fixed("}}");
                whole(n.a);
                break;
            case NodeKind::If:
            case NodeKind::Range:
            case NodeKind::With:
                out += n.kind == NodeKind::If ? "{{if " : n.kind == NodeKind::Range ? "{{range " : "{{with ";
                fixed("{{end}}");
                if (n.c != kNoNode) {
                    whole(n.c);
                    fixed("{{else}}");
                }
                whole(n.b);
                fixed("}}");
                whole(n.a);
                break;
            case NodeKind::Template:
                out += "{{template ";
                out += goquote::Quote(n.text);
                fixed("}}");
                if (n.a != kNoNode) {
                    whole(n.a);
                    fixed(" ");
                }
                break;
            case NodeKind::Break: out += "{{break}}"; break;
            case NodeKind::Continue: out += "{{continue}}"; break;
            case NodeKind::Pipeline: {
                auto decl = t.names(n);
                for (std::size_t i = 0; i < decl.size(); ++i) {
                    if (i) out += ", ";
                    out += decl[i];
                }
                // An assignment prints as a declaration, as Go prints both.
                if (!decl.empty()) out += " := ";
                auto cmds = t.kids(n);
                for (std::size_t i = cmds.size(); i-- > 0;) {
                    whole(cmds[i]);
                    if (i) fixed(" | ");
                }
                break;
            }
            case NodeKind::Command: {
                auto args = t.kids(n);
                for (std::size_t i = args.size(); i-- > 0;) {
                    argument(args[i]);
                    if (i) fixed(" ");
                }
                break;
            }
            case NodeKind::Field: append_names(out, t, n, true); break;
            case NodeKind::Variable: append_names(out, t, n, false); break;
            case NodeKind::Chain:
                todo.push_back({Piece::Names, p.id, nullptr, true});
                argument(n.a);
                break;
            case NodeKind::Identifier: out += n.text; break;
            case NodeKind::Dot: out += '.'; break;
            case NodeKind::Nil: out += "nil"; break;
            case NodeKind::Bool: out += (n.flags & kTrue) ? "true" : "false"; break;
            case NodeKind::Number:
            case NodeKind::String: out += n.raw; break;
        }
    }
}

std::string node_string(const Tree& t, NodeId id) {
    std::string s;
    print_node(s, t, id);
    return s;
}

}  // namespace tmpl

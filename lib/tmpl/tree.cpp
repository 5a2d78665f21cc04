// tmpl/tree.cpp: what a parse tree can tell about itself: line and column
// of a position, emptiness, and the printed form of a node for error texts.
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

void print_names(std::string& out, const Tree& t, const Node& n, bool dot_first) {
    bool first = true;
    for (auto w : t.names(n)) {
        // A Field with words "A", "B" is printed with dot_first as ".A.B"; a Variable with "$x",
        // "A" goes without it and gives "$x.A".
        if (!first || dot_first) out += '.';
        out += w;
        first = false;
    }
}

void print_argument(std::string& out, const Tree& t, NodeId id) {
    // A pipeline used as an argument or as a chain's operand was parenthesized in the source, but
    // the node does not record that, so the parentheses are put back here.
    if (t.at(id).kind == NodeKind::Pipeline) {
        out += '(';
        print_node(out, t, id);
        out += ')';
    } else {
        print_node(out, t, id);
    }
}

void print_control(std::string& out, const Tree& t, const Node& n, const char* word) {
    out += "{{";
    out += word;
    out += ' ';
    print_node(out, t, n.a);
    out += "}}";
    print_node(out, t, n.b);
    // An else-if is stored as an else list holding an If node, so it prints as "{{else}}{{if
    // ...}}...{{end}}{{end}}".
    if (n.c != kNoNode) {
        out += "{{else}}";
        print_node(out, t, n.c);
    }
    out += "{{end}}";
}

}  // namespace

void print_node(std::string& out, const Tree& t, NodeId id) {
    // Absent children are kNoNode, which is no valid index; they print nothing.
    if (id == kNoNode) return;
    const Node& n = t.at(id);
    switch (n.kind) {
        case NodeKind::List:
            for (NodeId k : t.kids(n)) print_node(out, t, k);
            return;
        // The text was trimmed during scanning, so blanks removed by trim markers do not reappear.
        case NodeKind::Text: out += n.text; return;
        case NodeKind::Action:
            out += "{{";
            print_node(out, t, n.a);
            out += "}}";
            return;
        case NodeKind::If: print_control(out, t, n, "if"); return;
        case NodeKind::Range: print_control(out, t, n, "range"); return;
        case NodeKind::With: print_control(out, t, n, "with"); return;
        case NodeKind::Template:
            out += "{{template ";
            out += goquote::Quote(n.text);
            if (n.a != kNoNode) {
                out += ' ';
                print_node(out, t, n.a);
            }
            out += "}}";
            return;
        case NodeKind::Break: out += "{{break}}"; return;
        case NodeKind::Continue: out += "{{continue}}"; return;
        case NodeKind::Pipeline: {
            auto decl = t.names(n);
            for (std::size_t i = 0; i < decl.size(); ++i) {
                if (i) out += ", ";
                out += decl[i];
            }
            // The declared names come first, as in "$i, $x := .List"; without any, no operator is
            // printed.
            if (!decl.empty()) out += (n.flags & kAssign) ? " = " : " := ";
            bool first = true;
            for (NodeId c : t.kids(n)) {
                if (!first) out += " | ";
                print_node(out, t, c);
                first = false;
            }
            return;
        }
        case NodeKind::Command: {
            bool first = true;
            for (NodeId a : t.kids(n)) {
                if (!first) out += ' ';
                print_argument(out, t, a);
                first = false;
            }
            return;
        }
        case NodeKind::Field: print_names(out, t, n, true); return;
        case NodeKind::Variable: print_names(out, t, n, false); return;
        case NodeKind::Chain:
            print_argument(out, t, n.a);
            print_names(out, t, n, true);
            return;
        case NodeKind::Identifier: out += n.text; return;
        case NodeKind::Dot: out += '.'; return;
        case NodeKind::Nil: out += "nil"; return;
        // kTrue and kAssign are the same bit, so flags can only be read together with the node's
        // kind.
        case NodeKind::Bool: out += (n.flags & kTrue) ? "true" : "false"; return;
        case NodeKind::Number:
        // The raw spelling is kept, so a literal written 0x10 prints as 0x10 and not as 16.
        case NodeKind::String: out += n.raw; return;
    }
}

std::string node_string(const Tree& t, NodeId id) {
    std::string s;
    print_node(s, t, id);
    return s;
}

}  // namespace tmpl

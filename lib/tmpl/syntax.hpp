// tmpl/syntax.hpp: the parse tree of one template, as the scanner and parser
// build it and as the HTML analysis and the compiler read it.
//
// A Tree is a flat arena: every node lives in Tree::nodes and is named by its
// index (a NodeId, stable for the tree's life, so analyses can keep tables
// keyed by it). A node's lists of children and of names are runs in the
// tree-wide arrays Tree::ids and Tree::words; strings are views into the
// template's source text (shared by every template defined in one text) or
// into the tree's own storage (unquoted string literals).
//
//   {{if .A}}x{{else}}{{.B.C | printf "%d"}}{{end}}
//
//   List ── If  a: Pipeline ── Command ── Field words ["A"]
//               b: List ── Text "x"
//               c: List ── Action a: Pipeline ── Command ── Field ["B","C"]
//                                              └─ Command ── Identifier "printf"
//                                                          └─ String "%d"
//
// Per kind (a, b, c: child ids or kNoNode; kids: run in ids; words: run in
// words; text: see below):
//   List        kids: the items
//   Text        text: the bytes (after {{- -}} trimming)
//   Action      a: pipeline                      {{pipeline}}
//   If, With    a: pipeline, b: list, c: else list (kNoNode when absent;
//               {{else if}} is an else list holding one If node)
//   Range       a: pipeline, b: list, c: else list
//   Template    text: the called name, a: pipeline (kNoNode when absent)
//   Break, Continue
//   Pipeline    kids: commands; words: declared variables ("$x", "$i" ...);
//               flags & kAssign: "=" rather than ":="
//   Command     kids: arguments (operands, a parenthesized pipeline being a
//               Pipeline node); the first names the function when it is an
//               Identifier
//   Field       words: the names of .A.B.C ("A", "B", "C")
//   Variable    words: "$x" then field names of $x.A.B
//   Chain       a: the operand ((pipeline) or another term), words: fields
//   Identifier  text: the function name
//   Dot, Nil
//   Bool        flags & kTrue
//   Number      raw: as written; Tree::numbers[extra]: its value(s)
//   String      raw: as written (quotes included); text: the value
//
// Positions (Node::pos) are byte offsets into the source text, where Go
// puts them: a List at its first token (text, or the "{{" of an action), a
// Field/Variable/Chain with fields at its first chained field (.B of .A.B),
// a Template node at its name, If/Range/With at their pipeline, a Pipeline
// at its first token. location()
// turns one into Go's "NAME:LINE:COL" (LINE 1-based, COL the byte offset
// within the line, 0-based, as Go prints it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

using NodeId = std::uint32_t;
using Pos = std::uint32_t;
inline constexpr NodeId kNoNode = 0xffffffffu;

enum class NodeKind : std::uint8_t {
    List, Text, Action, If, Range, With, Template, Break, Continue,
    Pipeline, Command,
    Field, Variable, Chain, Identifier, Dot, Nil, Bool, Number, String,
};

// Node::flags bits.
inline constexpr std::uint8_t kAssign = 1;  // Pipeline: "=" assignment
inline constexpr std::uint8_t kTrue = 1;    // Bool: the value true

struct Node {
    NodeKind kind = NodeKind::List;
    std::uint8_t flags = 0;
    Pos pos = 0;
    NodeId a = kNoNode, b = kNoNode, c = kNoNode;
    std::uint32_t kids_first = 0, kids_count = 0;
    std::uint32_t words_first = 0, words_count = 0;
    std::uint32_t extra = 0;   // Number: index into Tree::numbers
    std::string_view text;
    std::string_view raw;
};

// A number literal's readings, as Go's parser classifies it: a literal may
// be usable as several kinds at once ("1" is int, uint and float).
struct Number {
    bool is_int = false, is_uint = false, is_float = false, is_complex = false;
    bool is_char = false;      // a character constant ('a')
    bool float_form = false;   // written as a float (".", an exponent), so an
                               // untyped constant of float kind
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    double re = 0, im = 0;     // complex
};

struct Tree {
    std::string name;          // the template's name
    std::string parse_name;    // the name of the text it was parsed from (errors)
    std::shared_ptr<const std::string> source;
    NodeId root = kNoNode;     // a List

    std::vector<Node> nodes;
    std::vector<NodeId> ids;
    std::vector<std::string_view> words;
    std::vector<Number> numbers;
    std::deque<std::string> strings;  // storage behind some views

    const Node& at(NodeId id) const { return nodes[id]; }
    std::span<const NodeId> kids(const Node& n) const {
        return {ids.data() + n.kids_first, n.kids_count};
    }
    std::span<const std::string_view> names(const Node& n) const {
        return {words.data() + n.words_first, n.words_count};
    }
    // 1-based line of a position.
    int line(Pos p) const;
    // "parse_name:LINE:COL" for a position (Go's error context).
    std::string location(Pos p) const;
    // Whether the tree is empty in Go's sense: only blank text (and
    // comments, which the parser drops); such a definition never replaces an
    // earlier one.
    bool is_empty() const;
};

// Appends Go's printed form of a node ("<.X.Y>" prints ".X.Y"; a pipeline
// "printf \"%d\" .X | len"; an action "{{.X}}"; control nodes
// "{{if .A}}...{{end}}"), as used in error texts.
void print_node(std::string& out, const Tree& t, NodeId id);
std::string node_string(const Tree& t, NodeId id);

}  // namespace tmpl

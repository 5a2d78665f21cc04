// tmpl/parse.cpp: the recursive-descent parser. It pulls tokens from the
// scanner, builds each tree's node arena directly, keeps the scope of
// declared variables and the {{range}} depth, and reports the first error
// as Go's parser words it.
#include "tmpl/parse.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "goquote/quote.hpp"
#include "tmpl/literal.hpp"
#include "tmpl/scan.hpp"

namespace tmpl {

namespace {

using scan::Tok;
using scan::Token;

// Thrown by Parser::fail and caught in parse_text, which puts the template's name and this line in
// front of the text. Throwing unwinds the whole recursion, so the grammar methods need no error
// returns.
struct Failure {
    int line;
    std::string text;
};

// Depends on the order of the Tok enum: a kind at or after Block counts as a keyword, so a kind
// added there would be shown in angle brackets in errors.
bool is_keyword(Tok k) { return k >= Tok::Block || k == Tok::Dot || k == Tok::Nil; }

// How a token is named in "unexpected X in Y".
std::string token_form(const Token& t) {
    switch (t.kind) {
        case Tok::Eof: return "EOF";
        case Tok::Error: return t.message;
        default: break;
    }
    if (is_keyword(t.kind)) return "<" + std::string(t.text) + ">";
    // Exactly ten bytes are still quoted whole; from eleven on the text is cut by the limit passed
    // to Quote, and the dots stand outside the quotes.
    if (t.text.size() > 10) return goquote::Quote(t.text, 10) + "...";
    return goquote::Quote(t.text);
}

enum class Ctx { Top, Define, Block, If, Else, Range, With };

// Used for one text and then discarded. tree_ names the tree that new nodes go into; a define or
// block body points it at its own tree and puts the old one back afterwards.
class Parser {
public:
    // The text is copied into source_ first, and the scanner reads that copy, so source_ must stay
    // declared before sc_. Nodes keep views of token text, which is why each tree shares ownership
    // of the copy. The name, known and out are only referenced and must outlive the parser.
    Parser(std::string_view name, std::string_view text, const KnownFunction& known,
           std::vector<std::unique_ptr<Tree>>& out)
        : name_(name), known_(known), out_(out),
          source_(std::make_shared<const std::string>(text)), sc_(*source_) {}

    void parse_all();

private:
    // tokens
    Token pull(bool peek = false);
    Token pull_skipping_space();
    Token look_skipping_space();
    // ahead_ is a stack: the token put back last is pulled first, so several tokens must be put
    // back in reverse order.
    void put_back(Token t) { ahead_.push_back(std::move(t)); }
    // Reports the line of the token pulled last, peeked ones included; set last_line_ first when
    // another line is meant.
    [[noreturn]] void fail(std::string text) { throw Failure{last_line_, std::move(text)}; }
    [[noreturn]] void fail_unexpected(const Token& t, std::string_view ctx) {
        // A token obtained by peeking may be a scanner error, whose own message wins over
        // "unexpected".
        if (t.kind == Tok::Error) raise(t);
        fail("unexpected " + token_form(t) + " in " + std::string(ctx));
    }
    [[noreturn]] void raise(const Token& t);

    // tree building
    NodeId push_node(Node n) {
        // Nodes are referred to by index because the arena grows during parsing. Hold a NodeId
        // across calls that may add nodes, and take a Node reference only once they are done.
        tree_->nodes.push_back(n);
        return static_cast<NodeId>(tree_->nodes.size() - 1);
    }
    NodeId new_node(NodeKind k, Pos p) { Node n; n.kind = k; n.pos = p; return push_node(n); }
    // Stores the children as one contiguous run in the tree's ids. Call it after all the children
    // are parsed, as they append runs of their own. With 5 ids present and 3 kids, kids_first is
    // 5, kids_count is 3, and the run fills slots 5 to 7.
    void set_kids(NodeId id, const std::vector<NodeId>& kids) {
        Node& n = tree_->nodes[id];
        n.kids_first = static_cast<std::uint32_t>(tree_->ids.size());
        n.kids_count = static_cast<std::uint32_t>(kids.size());
        tree_->ids.insert(tree_->ids.end(), kids.begin(), kids.end());
    }
    // Works as set_kids does, for names. A second call on the same node appends a fresh run and
    // redirects the node to it; the old run stays behind unreferenced.
    void set_words(NodeId id, const std::vector<std::string_view>& w) {
        Node& n = tree_->nodes[id];
        n.words_first = static_cast<std::uint32_t>(tree_->words.size());
        n.words_count = static_cast<std::uint32_t>(w.size());
        tree_->words.insert(tree_->words.end(), w.begin(), w.end());
    }
    // name is the template's own name, while parse_name is that of the text it was found in; the
    // two differ for a define or block.
    std::unique_ptr<Tree> new_tree(std::string_view name) {
        auto t = std::make_unique<Tree>();
        t->name = std::string(name);
        t->parse_name = std::string(name_);
        t->source = source_;
        return t;
    }

    // grammar
    struct Ended { Tok how; Token tok; };
    NodeId parse_list(Ctx ctx, Ended* end);
    // Adds the text tokens that come next to `items` and returns the token
    // after them (a "{{" or the end of input); the first token that is not
    // the end places the list (`placed` says whether that has happened).
    Token pull_past_texts(NodeId list, bool& placed, std::vector<NodeId>& items);
    // Parses what follows "{{"; returns kNoNode for {{end}}/{{else}}
    // (reported in *end) and for a {{define}} at the top.
    NodeId parse_action(const Token& open, Ctx ctx, Ended* end);
    void parse_define(const Token& open);
    // The quoted template name after {{define or {{template: its token, and
    // its text unquoted into *value; `clause` names the clause in errors.
    Token pull_template_name(const char* clause, std::string* value);
    NodeId parse_block(const Token& open, const Token& kw);
    NodeId parse_branching(NodeKind kind, const Token& kw);
    NodeId parse_template(const Token& kw);
    NodeId parse_pipeline(std::string_view ctx, Tok end, bool is_range);
    NodeId parse_command();
    NodeId parse_operand();
    NodeId parse_term();
    // Gives the current tree ownership of text that does not occur literally in the source, such
    // as an unquoted string. tree_ must already be the tree whose node will hold the returned
    // view.
    std::string_view keep(std::string s) {
        tree_->strings.push_back(std::move(s));
        return tree_->strings.back();
    }
    void add_finished(std::unique_ptr<Tree> t, int line);

    std::string_view name_;
    const KnownFunction& known_;
    std::vector<std::unique_ptr<Tree>>& out_;
    std::shared_ptr<const std::string> source_;
    scan::Scanner sc_;
    // Tokens put back, next one at the end; pull empties this before asking the scanner for more.
    std::vector<Token> ahead_;
    int last_line_ = 1;
    Tree* tree_ = nullptr;
    // Names in scope, "$" first and the innermost last. Redeclaring a name adds it again, so a
    // scope is closed simply by cutting the list back to its earlier size.
    std::vector<std::string_view> vars_;
    // Number of range bodies open in the current template; zero makes {{break}} and {{continue}}
    // errors.
    int range_depth_ = 0;

    // Parentheses and if/range/with/block open inside each other at most
    // kMaxNesting deep: the parser, the analysis and the compiler recurse
    // along the tree, and a deeper one would overflow the stack.
    static constexpr int kMaxNesting = 500;
    int nesting_ = 0;
    struct Nested {
        explicit Nested(Parser& p) : p_(p) {
            // Level 500 is accepted and level 501 fails. When the constructor throws, the
            // destructor does not run and the count stays one too high, which does not matter
            // because a Failure ends the parse.
            if (++p_.nesting_ > kMaxNesting)
                p_.fail("template nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
        }
        ~Nested() { --p_.nesting_; }
        Parser& p_;
    };
};

// Tokens read ahead and put back (peek) keep a scanner error for later:
// it is reported when the grammar consumes that token, so an earlier
// error (an undefined variable before a bad character) comes first.
Token Parser::pull(bool peek) {
    Token t;
    if (!ahead_.empty()) {
        t = std::move(ahead_.back());
        ahead_.pop_back();
    } else {
        t = sc_.take();
    }
    // Updated for peeked tokens too, so after a look ahead an error is reported at the line of the
    // token looked at.
    last_line_ = t.line;
    if (t.kind == Tok::Error && !peek) raise(t);
    return t;
}

void Parser::raise(const Token& t) {
    last_line_ = t.line;
    // An error inside an action that began on an earlier line names where
    // the action began.
    if (t.open_line && t.open_line != t.line) {
        bool unclosed = t.message == "unclosed action";
        fail(t.message + (unclosed ? " started at " : " in action started at ") + std::string(name_) + ":" +
             std::to_string(t.open_line));
    }
    fail(t.message);
}

Token Parser::pull_skipping_space() {
    Token t = pull();
    while (t.kind == Tok::Space) t = pull();
    return t;
}

// Drops at most one space token for good and leaves the token after it in ahead_, so the next pull
// returns that very token. Because it peeks, a scanner error is handed back here and raised when
// pulled later.
Token Parser::look_skipping_space() {
    Token t = pull(true);
    if (t.kind == Tok::Space) t = pull(true);
    put_back(t);
    return t;
}

// Applies the rule for repeated names within this text. An empty newcomer is dropped, an empty
// earlier tree is replaced in its slot, and two non-empty trees fail at the given line.
void Parser::add_finished(std::unique_ptr<Tree> t, int line) {
    for (auto& existing : out_) {
        if (existing->name != t->name) continue;
        if (t->is_empty()) return;
        if (!existing->is_empty()) {
            last_line_ = line;
            fail("template: multiple definition of template " + goquote::Quote(t->name));
        }
        existing = std::move(t);
        return;
    }
    out_.push_back(std::move(t));
}

Token Parser::pull_past_texts(NodeId list, bool& placed, std::vector<NodeId>& items) {
    for (;;) {
        Token t = pull();
        // The end of input returns before the list is placed, so the root list of an empty text
        // keeps position 0.
        if (t.kind == Tok::Eof) return t;
        // A list sits at its first token (a text, or the "{{" of an action).
        if (!placed) tree_->nodes[list].pos = t.pos;
        placed = true;
        // This is the "{{" of an action. If that action is {{end}}, the list is empty and has just
        // been placed at that "{{".
        if (t.kind != Tok::Text) return t;
        NodeId id = new_node(NodeKind::Text, t.pos);
        tree_->nodes[id].text = t.text;
        items.push_back(id);
    }
}

void Parser::parse_all() {
    auto top = new_tree(name_);
    tree_ = top.get();
    vars_ = {"$"};
    std::vector<NodeId> items;
    NodeId root = new_node(NodeKind::List, 0);
    bool placed = false;
    for (;;) {
        Token t = pull_past_texts(root, placed, items);
        if (t.kind == Tok::Eof) break;
        // {{define}} is recognised only here, at the top level. Inside another body it reaches
        // parse_action, falls through to the pipeline and fails as an unexpected token in a
        // command.
        Token kw = look_skipping_space();
        if (kw.kind == Tok::Define) {
            pull_skipping_space();
            parse_define(t);
            tree_ = top.get();
            vars_ = {"$"};
            continue;
        }
        Ended end;
        NodeId id = parse_action(t, Ctx::Top, &end);
        // parse_action returns no node only after filling in end, and at the top level there is
        // nothing for {{end}} or {{else}} to close.
        if (id == kNoNode)
            fail(end.how == Tok::End ? "unexpected {{end}}" : "unexpected {{else}}");
        items.push_back(id);
    }
    set_kids(root, items);
    top->root = root;
    add_finished(std::move(top), last_line_);
}

// Parses up to the {{end}} or {{else}} that closes the list and tells the caller which through
// *end. {{end}} has been consumed with its "}}"; after {{else}} the rest of the action is still
// unread, so that parse_branching can look for "if".
NodeId Parser::parse_list(Ctx ctx, Ended* end) {
    std::vector<NodeId> items;
    NodeId list = new_node(NodeKind::List, 0);
    bool placed = false;
    for (;;) {
        Token t = pull_past_texts(list, placed, items);
        if (t.kind == Tok::Eof) fail("unexpected EOF");
        NodeId id = parse_action(t, ctx, end);
        if (id == kNoNode) break;
        items.push_back(id);
    }
    set_kids(list, items);
    return list;
}

NodeId Parser::parse_action(const Token& open, Ctx ctx, Ended* end) {
    (void)ctx;
    Token kw = pull_skipping_space();
    switch (kw.kind) {
        case Tok::Block: return parse_block(open, kw);
        case Tok::Break:
        case Tok::Continue: {
            bool brk = kw.kind == Tok::Break;
            Token t = pull_skipping_space();
            if (t.kind != Tok::Close) fail_unexpected(t, brk ? "{{break}}" : "{{continue}}");
            // Checked after the closing "}}", so a malformed {{break}} is reported as malformed
            // even outside a range.
            if (range_depth_ == 0) fail(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
            return new_node(brk ? NodeKind::Break : NodeKind::Continue, kw.pos);
        }
        case Tok::Else:
            end->how = Tok::Else;
            end->tok = kw;
            return kNoNode;
        case Tok::End: {
            Token t = pull_skipping_space();
            if (t.kind != Tok::Close) fail_unexpected(t, "end");
            end->how = Tok::End;
            end->tok = kw;
            return kNoNode;
        }
        case Tok::If: return parse_branching(NodeKind::If, kw);
        case Tok::Range: return parse_branching(NodeKind::Range, kw);
        case Tok::With: return parse_branching(NodeKind::With, kw);
        case Tok::Template: return parse_template(kw);
        default: break;
    }
    // Not a control keyword, so the token is the start of a pipeline and has to be read again as
    // such. An empty action {{}} also comes this way and ends as "missing value for command".
    put_back(kw);
    NodeId act = new_node(NodeKind::Action, kw.pos);
    NodeId pipe = parse_pipeline("command", Tok::Close, false);
    tree_->nodes[act].a = pipe;
    return act;
}

Token Parser::pull_template_name(const char* clause, std::string* value) {
    Token name = pull_skipping_space();
    if (name.kind != Tok::String && name.kind != Tok::RawString) fail_unexpected(name, clause);
    // The literal is decoded here so that trees are named and compared by value: "a" and `a` name
    // the same template.
    if (!unquote_literal(name.text, *value)) fail("invalid syntax");
    return name;
}

void Parser::parse_define(const Token& open) {
    (void)open;
    std::string value;
    pull_template_name("define clause", &value);
    Token close = pull_skipping_space();
    if (close.kind != Tok::Close) fail_unexpected(close, "define clause");
    auto t = new_tree(value);
    Tree* saved = tree_;
    // From here on nodes, names and kept strings go into the new tree, until the saved pointer is
    // restored after the body.
    tree_ = t.get();
    vars_ = {"$"};
    int depth = range_depth_;
    range_depth_ = 0;
    Ended end;
    NodeId body = parse_list(Ctx::Define, &end);
    if (end.how == Tok::Else) fail("unexpected {{else}} in define clause");
    range_depth_ = depth;
    t->root = body;
    tree_ = saved;
    add_finished(std::move(t), last_line_);
}

// Does the work of a define and a template call together: the body becomes a separate tree, and a
// Template node calling it by name is returned for the enclosing list.
NodeId Parser::parse_block(const Token& open, const Token& kw) {
    (void)open;
    Nested nested(*this);
    Token name = pull_skipping_space();
    if (name.kind != Tok::String && name.kind != Tok::RawString) fail_unexpected(name, "block clause");
    std::string value;
    if (!unquote_literal(name.text, value)) fail("invalid syntax");
    NodeId call = new_node(NodeKind::Template, name.pos);
    // Parsed before tree_ and vars_ are switched: the argument belongs to the calling template and
    // may use its variables, whereas the body sees only "$" and what it declares itself.
    NodeId pipe = parse_pipeline("block clause", Tok::Close, false);
    // The block's body is a template of its own.
    auto t = new_tree(value);
    Tree* saved = tree_;
    auto saved_vars = vars_;
    int depth = range_depth_;
    tree_ = t.get();
    vars_ = {"$"};
    // The body is a separate template, so a {{break}} in it cannot leave a range that surrounds
    // the block.
    range_depth_ = 0;
    Ended end;
    NodeId body = parse_list(Ctx::Block, &end);
    if (end.how == Tok::Else) fail("unexpected {{else}} in block clause");
    t->root = body;
    tree_ = saved;
    vars_ = saved_vars;
    range_depth_ = depth;
    // Must follow the restoring of tree_, since both the call node and the kept name belong to the
    // enclosing tree.
    tree_->nodes[call].text = keep(value);
    tree_->nodes[call].a = pipe;
    (void)kw;
    add_finished(std::move(t), last_line_);
    return call;
}

NodeId Parser::parse_branching(NodeKind kind, const Token& kw) {
    Nested nested(*this);
    // Variables declared in the pipeline, the body or the else part all go out of scope at the
    // resize below.
    std::size_t scope = vars_.size();
    const char* ctx = kind == NodeKind::If ? "if" : kind == NodeKind::Range ? "range" : "with";
    NodeId node = new_node(kind, kw.pos);
    NodeId pipe = parse_pipeline(ctx, Tok::Close, kind == NodeKind::Range);
    // Raised only for the body. It is lowered again before the else list, where {{break}}
    // therefore refers to an outer range or is an error.
    if (kind == NodeKind::Range) ++range_depth_;
    Ended end;
    NodeId body = parse_list(kind == NodeKind::If ? Ctx::If : kind == NodeKind::Range ? Ctx::Range : Ctx::With, &end);
    if (kind == NodeKind::Range) --range_depth_;
    NodeId else_list = kNoNode;
    if (end.how == Tok::Else) {
        Token t = look_skipping_space();
        if (kind == NodeKind::If && t.kind == Tok::If) {
            // {{else if ...}}: an else list holding one If that shares our {{end}}.
            pull_skipping_space();
            else_list = new_node(NodeKind::List, t.pos);
            // The recursive call consumes the shared {{end}}, so none is read here. Each {{else
            // if}} also takes one more nesting level, so a long chain counts towards kMaxNesting.
            NodeId inner = parse_branching(NodeKind::If, t);
            set_kids(else_list, {inner});
        } else {
            t = pull_skipping_space();
            if (t.kind != Tok::Close) fail_unexpected(t, kind == NodeKind::If ? "else" : "input");
            Ended end2;
            else_list = parse_list(Ctx::Else, &end2);
            if (end2.how == Tok::Else) fail("expected end; found {{else}}");
        }
    }
    // Taken only now, after the recursive calls that add nodes. The node's position moves from the
    // keyword to its pipeline.
    Node& n = tree_->nodes[node];
    n.pos = tree_->nodes[pipe].pos;
    n.a = pipe;
    n.b = body;
    n.c = else_list;
    vars_.resize(scope);
    return node;
}

NodeId Parser::parse_template(const Token& kw) {
    (void)kw;
    std::string value;
    Token name = pull_template_name("template clause", &value);
    NodeId call = new_node(NodeKind::Template, name.pos);
    NodeId pipe = kNoNode;
    Token t = pull_skipping_space();
    // Without an argument the call's a stays kNoNode; otherwise the token is the first of the
    // pipeline and is put back for it.
    if (t.kind != Tok::Close) {
        put_back(t);
        pipe = parse_pipeline("template clause", Tok::Close, false);
    }
    tree_->nodes[call].text = keep(value);
    tree_->nodes[call].a = pipe;
    return call;
}

bool starts_operand(Tok k) {
    switch (k) {
        case Tok::Word: case Tok::Field: case Tok::Variable: case Tok::Dot: case Tok::Nil:
        case Tok::Bool: case Tok::Number: case Tok::Char: case Tok::String: case Tok::RawString:
        case Tok::LParen:
            return true;
        default: return false;
    }
}

// Parses optional declarations and then commands separated by "|", consuming the closing token
// `end`: "}}" for an action, ")" for parentheses. Commands become the node's kids and declared
// names its words.
NodeId Parser::parse_pipeline(std::string_view ctx, Tok end, bool is_range) {
    Token first = look_skipping_space();
    NodeId pipe = new_node(NodeKind::Pipeline, first.pos);
    std::vector<std::string_view> decl;
    // Declarations: $x := / $x = / (range only) $i, $x :=
    if (first.kind == Tok::Variable) {
        Token v = pull_skipping_space();
        // Telling a declaration from a plain use of the variable takes up to two tokens more. They
        // are peeked, so that a scanner error among them waits until the variable itself has been
        // checked.
        Token op = pull(true);
        Token after = op;
        if (op.kind == Tok::Space) after = pull(true);
        if (after.kind == Tok::Declare || after.kind == Tok::Assign) {
            decl.push_back(v.text);
            // A declared name enters the scope before its value is parsed, so {{$x := $x}} passes
            // the variable check in parse_term. A single assignment adds no name.
            if (after.kind == Tok::Assign) tree_->nodes[pipe].flags |= kAssign;
            else vars_.push_back(v.text);
        } else if (after.kind == Tok::Other && after.text == ",") {
            if (!is_range) fail("too many declarations in " + std::string(ctx));
            // For {{range $i, $v := .Items}} the words become "$i" and "$v", in that order. Both
            // names enter the scope here, with "=" as well as ":=".
            decl.push_back(v.text);
            vars_.push_back(v.text);
            Token v2 = pull_skipping_space();
            if (v2.kind != Tok::Variable) fail("range can only initialize variables");
            Token op2 = pull_skipping_space();
            if (op2.kind == Tok::Other && op2.text == ",") fail("too many declarations in range");
            if (op2.kind != Tok::Declare && op2.kind != Tok::Assign) fail("range can only initialize variables");
            if (op2.kind == Tok::Assign) tree_->nodes[pipe].flags |= kAssign;
            decl.push_back(v2.text);
            vars_.push_back(v2.text);
        } else {
            // Not a declaration: the tokens go back last first. The space must go back too,
            // because it separates operands: without it {{$x .Name}} would be read as {{$x.Name}}.
            put_back(after);
            if (op.kind == Tok::Space) put_back(op);
            put_back(v);
        }
    }
    std::vector<NodeId> cmds;
    for (;;) {
        Token t = pull_skipping_space();
        if (t.kind == end) {
            if (cmds.empty()) fail("missing value for " + std::string(ctx));
            break;
        }
        if (!starts_operand(t.kind)) fail_unexpected(t, ctx);
        put_back(t);
        cmds.push_back(parse_command());
        Token sep = pull();
        if (sep.kind == Tok::Pipe) continue;
        // The closing token is compared with `end` on the next round, so a stray ")" in an action
        // fails there as unexpected.
        put_back(sep);
    }
    // Every stage after the first receives a value, so it must be callable.
    for (std::size_t i = 1; i < cmds.size(); ++i) {
        // The first operand decides. In {{1 | 2}} the command at index 1 starts with a number, so
        // the error names stage 2, counting from one.
        const Node& c = tree_->nodes[cmds[i]];
        NodeKind k = tree_->nodes[tree_->ids[c.kids_first]].kind;
        if (k == NodeKind::Bool || k == NodeKind::Dot || k == NodeKind::Nil || k == NodeKind::Number ||
            k == NodeKind::String)
            fail("non executable command in pipeline stage " + std::to_string(i + 1));
    }
    set_kids(pipe, cmds);
    set_words(pipe, decl);
    return pipe;
}

NodeId Parser::parse_command() {
    Token first = look_skipping_space();
    NodeId cmd = new_node(NodeKind::Command, first.pos);
    std::vector<NodeId> args;
    for (;;) {
        // Operands must be separated by a space; one that follows another directly is rejected
        // below. The token that ends the command is left unread for parse_pipeline.
        args.push_back(parse_operand());
        Token t = pull();
        if (t.kind == Tok::Space) {
            Token u = look_skipping_space();
            if (starts_operand(u.kind)) { pull_skipping_space(); put_back(u); continue; }
            // look_skipping_space has already put this token back, unlike the case below where no
            // space came first.
            if (u.kind == Tok::Close || u.kind == Tok::RParen || u.kind == Tok::Pipe) break;
            fail_unexpected(u, "operand");
        }
        if (t.kind == Tok::Close || t.kind == Tok::RParen || t.kind == Tok::Pipe) { put_back(t); break; }
        fail_unexpected(t, "operand");
    }
    set_kids(cmd, args);
    return cmd;
}

NodeId Parser::parse_operand() {
    NodeId term = parse_term();
    // Spaces are not skipped: a field joins the term only when it follows directly, and after a
    // space it is the next operand.
    Token t = pull();
    if (t.kind != Tok::Field) { put_back(t); return term; }
    std::vector<std::string_view> fields;
    Pos last = t.pos;  // a chain sits at its first chained field, as Go reports it
    while (t.kind == Tok::Field) {
        fields.push_back(t.text.substr(1));
        t = pull();
    }
    put_back(t);
    Node& n = tree_->nodes[term];
    switch (n.kind) {
        case NodeKind::Field:
        case NodeKind::Variable: {
            // Copied before set_words appends to the storage the names are kept in. For $x
            // followed by .A and .B the new run is "$x", "A", "B", so no separate Chain node is
            // needed.
            auto old = tree_->names(n);
            std::vector<std::string_view> all(old.begin(), old.end());
            all.insert(all.end(), fields.begin(), fields.end());
            set_words(term, all);
            tree_->nodes[term].pos = last;
            return term;
        }
        case NodeKind::Bool: case NodeKind::String: case NodeKind::Number: case NodeKind::Nil:
        case NodeKind::Dot:
            fail("unexpected . after term " + goquote::Quote(node_string(*tree_, term)));
        // What remains is a function name or a parenthesized pipeline. In (index .M "k").Name the
        // chain's a is the pipeline and its only word is "Name".
        default: {
            NodeId chain = new_node(NodeKind::Chain, last);
            tree_->nodes[chain].a = term;
            set_words(chain, fields);
            return chain;
        }
    }
}

NodeId Parser::parse_term() {
    Token t = pull_skipping_space();
    switch (t.kind) {
        case Tok::Word: {
            if (!known_(t.text)) fail("function " + goquote::Quote(t.text) + " not defined");
            NodeId id = new_node(NodeKind::Identifier, t.pos);
            tree_->nodes[id].text = t.text;
            return id;
        }
        case Tok::Dot: return new_node(NodeKind::Dot, t.pos);
        case Tok::Nil: return new_node(NodeKind::Nil, t.pos);
        case Tok::Variable: {
            bool found = false;
            // Checked while parsing, so a variable must be declared earlier in the text than its
            // use.
            for (auto v : vars_) if (v == t.text) { found = true; break; }
            if (!found) fail("undefined variable " + goquote::Quote(t.text));
            NodeId id = new_node(NodeKind::Variable, t.pos);
            // A variable keeps its "$" as the first word, while a field is stored without its
            // leading dot.
            set_words(id, {t.text});
            return id;
        }
        case Tok::Field: {
            NodeId id = new_node(NodeKind::Field, t.pos);
            set_words(id, {t.text.substr(1)});
            return id;
        }
        case Tok::Bool: {
            NodeId id = new_node(NodeKind::Bool, t.pos);
            // false is represented by the flag being absent; raw keeps the spelling from the
            // source.
            if (t.text == "true") tree_->nodes[id].flags |= kTrue;
            tree_->nodes[id].raw = t.text;
            return id;
        }
        case Tok::Number:
        case Tok::Char: {
            Number n;
            std::string why;
            if (!read_number(t.text, t.kind == Tok::Char, n, &why)) fail(why);
            NodeId id = new_node(NodeKind::Number, t.pos);
            tree_->nodes[id].raw = t.text;
            // The index is taken before the push: with two numbers stored already, this one gets
            // extra 2.
            tree_->nodes[id].extra = static_cast<std::uint32_t>(tree_->numbers.size());
            tree_->numbers.push_back(n);
            return id;
        }
        case Tok::String:
        case Tok::RawString: {
            std::string value;
            if (!unquote_literal(t.text, value)) fail("invalid syntax");
            NodeId id = new_node(NodeKind::String, t.pos);
            tree_->nodes[id].raw = t.text;
            tree_->nodes[id].text = keep(std::move(value));
            return id;
        }
        case Tok::LParen: {
            Nested nested(*this);
            NodeId pipe = parse_pipeline("parenthesized pipeline", Tok::RParen, false);
            // Moves the position from the first token inside to the "(". The pipeline node itself
            // serves as the operand, without a wrapper.
            tree_->nodes[pipe].pos = t.pos;
            return pipe;
        }
        default: break;
    }
    fail_unexpected(t, "operand");
}

}  // namespace

bool parse_text(std::string_view name, std::string_view text, const KnownFunction& known,
                std::vector<std::unique_ptr<Tree>>& out, std::string* err) {
    // Trees are collected here and handed over only on success, so a failed parse leaves out as it
    // was. Duplicate names are therefore checked within this text alone, not against trees already
    // in out.
    std::vector<std::unique_ptr<Tree>> trees;
    Parser p(name, text, known, trees);
    try {
        p.parse_all();
    } catch (const Failure& f) {
        // err may be null when the caller needs only the result. Only Failure is caught; other
        // exceptions, such as a failed allocation, pass through.
        if (err) *err = "template: " + std::string(name) + ":" + std::to_string(f.line) + ": " + f.text;
        return false;
    }
    // The text's own tree last.
    for (auto& t : trees) out.push_back(std::move(t));
    return true;
}

}  // namespace tmpl

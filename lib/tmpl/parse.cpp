// tmpl/parse.cpp: the parser. One loop pulls tokens from the scanner and
// keeps every kind of nesting on explicit stacks: a stack of open blocks
// (the text's body, define, block, if, range, with) and a stack of open
// pipelines (the one of an action or clause, and one per open parenthesis
// inside it). Unfinished items, commands and arguments wait on one shared
// stack of node ids. Nodes go straight into the tree's arena; the first
// error ends the parse with Go's text.
#include "tmpl/parse.hpp"

#include <algorithm>
#include <unordered_map>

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

bool starts_operand(Tok k) {
    switch (k) {
        case Tok::Word: case Tok::Field: case Tok::Variable: case Tok::Dot: case Tok::Nil:
        case Tok::Bool: case Tok::Number: case Tok::Char: case Tok::String: case Tok::RawString:
        case Tok::LParen:
            return true;
        default: return false;
    }
}

bool ends_command(Tok k) { return k == Tok::Close || k == Tok::RParen || k == Tok::Pipe; }

// What a finished pipeline is for: the node that waits for it, or (Paren)
// the pipeline below it, of which it becomes an operand.
enum class Goal : std::uint8_t { Action, Template, Block, If, Range, With, Paren };

// Where an open pipeline stands: before its declarations, before a command
// (or its end), before an operand, after an operand.
enum class Step : std::uint8_t { Declare, Command, Operand, AfterOperand };

struct OpenPipe {
    Goal goal;
    Step step = Step::Declare;
    Tok end;                    // the token that ends it: Close or RParen
    const char* ctx;            // how errors name it
    NodeId owner = kNoNode;     // the waiting node (not for Paren)
    NodeId pipe = kNoNode;      // made by the Declare step
    NodeId cmd = kNoNode;       // the command being read
    std::size_t cmds_base = 0;  // its commands on the pending stack start here
    std::size_t args_base = 0;  // the current command's arguments start here
    std::string_view decl[2];
    std::uint8_t decl_count = 0;
    Pos paren_pos = 0;          // Paren: where "(" stands
    bool chained = false;       // If: opened by {{else if}}
    std::size_t scope = 0;      // If/Range/With: variables in scope before it
};

enum class Role : std::uint8_t { Body, Define, Block, If, Range, With };

struct OpenBlock {
    Role role;
    NodeId node = kNoNode;      // If/Range/With: the node; Block: the call
    NodeId list = kNoNode;      // the list being filled
    NodeId body = kNoNode;      // once in the else part: the body list
    bool placed = false;        // the list has its position
    bool in_else = false;
    bool chained = false;       // closes together with the block below it
    std::size_t items_base = 0; // its items on the pending stack start here
    std::size_t scope = 0;      // If/Range/With: variables to keep at the end
    // Body/Define/Block: the tree being built; Define/Block: what to restore.
    std::unique_ptr<Tree> tree;
    Tree* outer_tree = nullptr;
    std::vector<std::string_view> outer_vars;
    int outer_range_depth = 0;
    int clause_line = 0;        // Block: the line where its clause ended
};

class Parser {
public:
    // The text is copied into source_ first, and the scanner reads that copy, so source_ must stay
    // declared before sc_. Nodes keep views of token text, which is why each tree shares ownership
    // of the copy. The name, known and out are only referenced and must outlive the parser.
    Parser(std::string_view name, std::string_view text, const KnownFunction& known,
           std::vector<std::unique_ptr<Tree>>& out)
        : name_(name), known_(known), out_(out),
          source_(std::make_shared<const std::string>(text)), sc_(*source_) {}

    void run();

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
    NodeId new_node(NodeKind k, Pos p) {
        Node n;
        n.kind = k;
        n.pos = p;
        tree_->nodes.push_back(n);
        return static_cast<NodeId>(tree_->nodes.size() - 1);
    }
    Node& node(NodeId id) { return tree_->nodes[id]; }
    // Moves the pending ids from `base` up into `id`'s children.
    void take_kids(NodeId id, std::size_t base) {
        Node& n = node(id);
        n.kids_first = static_cast<std::uint32_t>(tree_->ids.size());
        n.kids_count = static_cast<std::uint32_t>(pending_.size() - base);
        tree_->ids.insert(tree_->ids.end(), pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end());
        pending_.resize(base);
    }
    void set_words(NodeId id, const std::string_view* w, std::size_t count) {
        Node& n = node(id);
        n.words_first = static_cast<std::uint32_t>(tree_->words.size());
        n.words_count = static_cast<std::uint32_t>(count);
        tree_->words.insert(tree_->words.end(), w, w + count);
    }
    std::string_view keep(std::string s) {
        tree_->strings.push_back(std::move(s));
        return tree_->strings.back();
    }
    std::unique_ptr<Tree> new_tree(std::string_view name) {
        auto t = std::make_unique<Tree>();
        t->name = std::string(name);
        t->parse_name = std::string(name_);
        t->source = source_;
        return t;
    }
    void add_finished(std::unique_ptr<Tree> t);

    // the block level
    bool next_item();
    void read_action();
    void open_list(OpenBlock& b) {
        b.list = new_node(NodeKind::List, 0);
        b.placed = false;
        b.items_base = pending_.size();
    }
    void start_define();
    // Opens a block whose body is a template of its own (define, block):
    // the tree it builds, with a scope and range depth of its own.
    void open_definition(Role role, std::string_view name);
    void on_else();
    void on_end();

    // the pipeline level
    void open_pipe(Goal goal, const char* ctx, Tok end, NodeId owner);
    void step_pipe();
    void declare(OpenPipe& p);
    void read_term(OpenPipe& p);
    // The fields that follow a term, then the operand it makes.
    void finish_operand(OpenPipe& p, NodeId term, std::string_view first_word);
    void end_command(OpenPipe& p);
    void end_pipe();

    std::string_view name_;
    const KnownFunction& known_;
    std::vector<std::unique_ptr<Tree>>& out_;
    std::unordered_map<std::string, std::size_t> defined_;  // name -> index in out_
    std::shared_ptr<const std::string> source_;
    scan::Scanner sc_;
    std::vector<Token> ahead_;
    int last_line_ = 1;

    Tree* tree_ = nullptr;
    std::vector<OpenBlock> blocks_;
    std::vector<OpenPipe> pipes_;
    std::vector<NodeId> pending_;
    std::vector<std::string_view> vars_;  // variables in scope, innermost last
    int range_depth_ = 0;
    // The line of the action that errors of the scanner name ("... in
    // action started at"), 0 for none: set where an action opens, kept
    // through an if/range/with clause into its body, and cleared where any
    // other action ends, within a define clause and after {{else if.
    int anchor_line_ = 0;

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
        last_line_ = t.line;  // errors name the line of the furthest token read
    }
    if (t.kind == Tok::Error && !peek) raise(t);
    return t;
}

void Parser::raise(const Token& t) {
    last_line_ = t.line;
    // An error on a later line than its anchoring action names where that
    // action began.
    if (anchor_line_ && anchor_line_ != t.line) {
        bool unclosed = t.message == "unclosed action";
        fail(t.message + (unclosed ? " started at " : " in action started at ") + std::string(name_) + ":" +
             std::to_string(anchor_line_));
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

// Within one text a later definition replaces an earlier one, unless the
// later is empty and the earlier is not; two non-empty ones are an error.
void Parser::add_finished(std::unique_ptr<Tree> t) {
    auto [at, fresh] = defined_.try_emplace(t->name, out_.size());
    if (fresh) {
        out_.push_back(std::move(t));
        return;
    }
    std::unique_ptr<Tree>& existing = out_[at->second];
    bool old_empty = existing->is_empty();
    if (!old_empty && t->is_empty()) return;
    if (!old_empty) fail("template: multiple definition of template " + goquote::Quote(t->name));
    existing = std::move(t);
}

void Parser::run() {
    OpenBlock top;
    top.role = Role::Body;
    top.tree = new_tree(name_);
    tree_ = top.tree.get();
    vars_ = {"$"};
    open_list(top);
    blocks_.push_back(std::move(top));
    for (;;) {
        if (!pipes_.empty()) step_pipe();
        else if (!next_item()) break;
    }
}

// Reads the next item of the innermost open list; false at the end of the
// text's body.
bool Parser::next_item() {
    Token t = pull();
    OpenBlock& b = blocks_.back();
    if (t.kind == Tok::Eof) {
        if (b.role != Role::Body) fail("unexpected EOF");
        take_kids(b.list, b.items_base);
        b.tree->root = b.list;
        add_finished(std::move(b.tree));
        blocks_.clear();
        return false;
    }
    // A list sits at its first token (a text, or the "{{" of an action).
    if (!b.placed) {
        node(b.list).pos = t.pos;
        b.placed = true;
    }
    if (t.kind == Tok::Text) {
        NodeId id = new_node(NodeKind::Text, t.pos);
        node(id).text = t.text;
        pending_.push_back(id);
        return true;
    }
    anchor_line_ = t.line;  // t is the "{{"
    read_action();
    return true;
}

void Parser::read_action() {
    Token kw = pull_skipping_space();
    switch (kw.kind) {
        case Tok::Define:
            if (blocks_.back().role != Role::Body) break;
            start_define();
            return;
        case Tok::Block: {
            Token name = pull_skipping_space();
            if (name.kind != Tok::String && name.kind != Tok::RawString) fail_unexpected(name, "block clause");
            std::string value;
            if (!unquote_literal(name.text, value)) fail("invalid syntax");
            NodeId call = new_node(NodeKind::Template, name.pos);
            node(call).text = keep(std::move(value));
            open_pipe(Goal::Block, "block clause", Tok::Close, call);
            return;
        }
        case Tok::Break:
        case Tok::Continue: {
            bool brk = kw.kind == Tok::Break;
            Token t = pull_skipping_space();
            if (t.kind != Tok::Close) fail_unexpected(t, brk ? "{{break}}" : "{{continue}}");
            if (range_depth_ == 0) fail(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
            pending_.push_back(new_node(brk ? NodeKind::Break : NodeKind::Continue, kw.pos));
            anchor_line_ = 0;
            return;
        }
        case Tok::Else: on_else(); return;
        case Tok::End: {
            Token t = pull_skipping_space();
            if (t.kind != Tok::Close) fail_unexpected(t, "end");
            anchor_line_ = 0;
            on_end();
            return;
        }
        case Tok::If:
        case Tok::Range:
        case Tok::With: {
            NodeKind k = kw.kind == Tok::If ? NodeKind::If : kw.kind == Tok::Range ? NodeKind::Range : NodeKind::With;
            Goal g = kw.kind == Tok::If ? Goal::If : kw.kind == Tok::Range ? Goal::Range : Goal::With;
            std::size_t scope = vars_.size();
            open_pipe(g, kw.kind == Tok::If ? "if" : kw.kind == Tok::Range ? "range" : "with", Tok::Close,
                      new_node(k, kw.pos));
            pipes_.back().scope = scope;
            return;
        }
        case Tok::Template: {
            Token name = pull_skipping_space();
            if (name.kind != Tok::String && name.kind != Tok::RawString) fail_unexpected(name, "template clause");
            std::string value;
            if (!unquote_literal(name.text, value)) fail("invalid syntax");
            NodeId call = new_node(NodeKind::Template, name.pos);
            node(call).text = keep(std::move(value));
            Token t = pull_skipping_space();
            if (t.kind == Tok::Close) {
                pending_.push_back(call);
                anchor_line_ = 0;
                return;
            }
            put_back(t);
            open_pipe(Goal::Template, "template clause", Tok::Close, call);
            return;
        }
        default: break;
    }
    put_back(kw);
    open_pipe(Goal::Action, "command", Tok::Close, new_node(NodeKind::Action, kw.pos));
}

void Parser::start_define() {
    anchor_line_ = 0;
    Token name = pull_skipping_space();
    if (name.kind != Tok::String && name.kind != Tok::RawString) fail_unexpected(name, "define clause");
    std::string value;
    if (!unquote_literal(name.text, value)) fail("invalid syntax");
    Token close = pull_skipping_space();
    if (close.kind != Tok::Close) fail_unexpected(close, "define clause");
    open_definition(Role::Define, value);
}

void Parser::open_definition(Role role, std::string_view name) {
    OpenBlock b;
    b.role = role;
    b.tree = new_tree(name);
    b.outer_tree = tree_;
    b.outer_vars = vars_;
    b.outer_range_depth = range_depth_;
    tree_ = b.tree.get();
    vars_ = {"$"};
    range_depth_ = 0;
    open_list(b);
    blocks_.push_back(std::move(b));
}

// {{else}} is read the same way everywhere: "else if" leaves its `if` for
// the block to take, anything else must close the action. Only then does
// the block it stands in decide whether an else belongs there.
void Parser::on_else() {
    Token t = look_skipping_space();
    const bool else_if = t.kind == Tok::If;
    if (!else_if) {
        t = pull_skipping_space();
        if (t.kind != Tok::Close) fail_unexpected(t, "else");
        anchor_line_ = 0;
    }
    OpenBlock& b = blocks_.back();
    switch (b.role) {
        case Role::Body: fail("unexpected {{else}}");
        case Role::Define: fail("unexpected {{else}} in define clause");
        case Role::Block:
            last_line_ = b.clause_line;
            fail("unexpected {{else}} in block clause");
        default: break;
    }
    if (b.in_else) fail("expected end; found {{else}}");
    take_kids(b.list, b.items_base);
    b.body = b.list;
    b.in_else = true;
    if (b.role == Role::Range) --range_depth_;
    if (!else_if) {
        open_list(b);
        return;
    }
    t = pull_skipping_space();
    if (b.role != Role::If) fail_unexpected(t, "input");
    anchor_line_ = 0;
    // {{else if ...}}: an else list holding one If, whose {{end}} is ours.
    b.list = new_node(NodeKind::List, t.pos);
    b.placed = true;
    b.items_base = pending_.size();
    std::size_t scope = vars_.size();
    open_pipe(Goal::If, "if", Tok::Close, new_node(NodeKind::If, t.pos));
    pipes_.back().chained = true;
    pipes_.back().scope = scope;
}

// {{end}}: closes the innermost block, and with it every {{else if}} block
// chained below.
void Parser::on_end() {
    if (blocks_.back().role == Role::Body) fail("unexpected {{end}}");
    bool chained;
    do {
        OpenBlock b = std::move(blocks_.back());
        blocks_.pop_back();
        chained = b.chained;
        take_kids(b.list, b.items_base);
        switch (b.role) {
            case Role::Define:
            case Role::Block:
                b.tree->root = b.list;
                tree_ = b.outer_tree;
                range_depth_ = b.outer_range_depth;
                if (b.role == Role::Define) vars_ = {"$"};
                else vars_ = std::move(b.outer_vars);
                add_finished(std::move(b.tree));
                if (b.role == Role::Block) pending_.push_back(b.node);
                break;
            default: {
                if (b.role == Role::Range && !b.in_else) --range_depth_;
                Node& n = node(b.node);
                n.b = b.in_else ? b.body : b.list;
                n.c = b.in_else ? b.list : kNoNode;
                vars_.resize(b.scope);
                pending_.push_back(b.node);
                break;
            }
        }
    } while (chained);
}

void Parser::open_pipe(Goal goal, const char* ctx, Tok end, NodeId owner) {
    OpenPipe p;
    p.goal = goal;
    p.ctx = ctx;
    p.end = end;
    p.owner = owner;
    pipes_.push_back(p);
}

void Parser::step_pipe() {
    OpenPipe& p = pipes_.back();
    switch (p.step) {
        case Step::Declare:
            declare(p);
            p.step = Step::Command;
            return;
        case Step::Command: {
            Token t = pull_skipping_space();
            if (t.kind == p.end) {
                if (pending_.size() == p.cmds_base) fail("missing value for " + std::string(p.ctx));
                end_pipe();
                return;
            }
            if (!starts_operand(t.kind)) fail_unexpected(t, p.ctx);
            p.cmd = new_node(NodeKind::Command, t.pos);
            p.args_base = pending_.size();
            put_back(std::move(t));
            p.step = Step::Operand;
            return;
        }
        case Step::Operand:
            read_term(p);
            return;
        case Step::AfterOperand: {
            Token t = pull();
            if (t.kind == Tok::Space) {
                Token u = look_skipping_space();
                if (starts_operand(u.kind)) {
                    p.step = Step::Operand;
                    return;
                }
                if (!ends_command(u.kind)) fail_unexpected(u, "operand");
            } else if (ends_command(t.kind)) {
                put_back(std::move(t));
            } else {
                fail_unexpected(t, "operand");
            }
            end_command(p);
            return;
        }
    }
}

// The declarations that may open a pipeline: $x := / $x = / (range only)
// $i, $x := . A declared variable is in scope from here on.
void Parser::declare(OpenPipe& p) {
    Token first = look_skipping_space();
    p.pipe = new_node(NodeKind::Pipeline, p.goal == Goal::Paren ? p.paren_pos : first.pos);
    p.cmds_base = pending_.size();
    if (first.kind != Tok::Variable) return;
    Token v = pull_skipping_space();
    Token op = pull(true);
    Token after = op;
    if (op.kind == Tok::Space) after = pull(true);
    bool comma = after.kind == Tok::Other && after.text == ",";
    if (after.kind != Tok::Declare && after.kind != Tok::Assign && !comma) {
        put_back(std::move(after));
        if (op.kind == Tok::Space) put_back(std::move(op));
        put_back(std::move(v));
        return;
    }
    p.decl[p.decl_count++] = v.text;
    // Assigned or declared, the variable is in scope from here on: an
    // assignment to one never declared fails when it runs.
    vars_.push_back(v.text);
    if (!comma) {
        if (after.kind == Tok::Assign) node(p.pipe).flags |= kAssign;
        return;
    }
    if (p.goal != Goal::Range) fail("too many declarations in " + std::string(p.ctx));
    Token v2 = pull_skipping_space();
    if (v2.kind != Tok::Variable) fail("range can only initialize variables");
    Token op2 = pull_skipping_space();
    if (op2.kind == Tok::Other && op2.text == ",") fail("too many declarations in range");
    if (op2.kind != Tok::Declare && op2.kind != Tok::Assign) fail("range can only initialize variables");
    if (op2.kind == Tok::Assign) node(p.pipe).flags |= kAssign;
    p.decl[p.decl_count++] = v2.text;
    vars_.push_back(v2.text);
}

void Parser::read_term(OpenPipe& p) {
    Token t = pull_skipping_space();
    NodeId id = kNoNode;
    std::string_view word;
    switch (t.kind) {
        case Tok::Word:
            if (!known_(t.text)) fail("function " + goquote::Quote(t.text) + " not defined");
            id = new_node(NodeKind::Identifier, t.pos);
            node(id).text = t.text;
            break;
        case Tok::Dot: id = new_node(NodeKind::Dot, t.pos); break;
        case Tok::Nil: id = new_node(NodeKind::Nil, t.pos); break;
        case Tok::Variable: {
            // Innermost first: a variable is most often used near where it
            // was declared, however deep the nesting.
            bool found = std::find(vars_.rbegin(), vars_.rend(), t.text) != vars_.rend();
            if (!found) fail("undefined variable " + goquote::Quote(t.text));
            id = new_node(NodeKind::Variable, t.pos);
            word = t.text;
            break;
        }
        case Tok::Field:
            id = new_node(NodeKind::Field, t.pos);
            word = t.text.substr(1);
            break;
        case Tok::Bool:
            id = new_node(NodeKind::Bool, t.pos);
            if (t.text == "true") node(id).flags |= kTrue;
            node(id).raw = t.text;
            break;
        case Tok::Number:
        case Tok::Char: {
            Number n;
            std::string why;
            if (!read_number(t.text, t.kind == Tok::Char, n, &why)) fail(why);
            id = new_node(NodeKind::Number, t.pos);
            node(id).raw = t.text;
            node(id).extra = static_cast<std::uint32_t>(tree_->numbers.size());
            tree_->numbers.push_back(n);
            break;
        }
        case Tok::String:
        case Tok::RawString: {
            std::string value;
            if (!unquote_literal(t.text, value)) fail("invalid syntax");
            id = new_node(NodeKind::String, t.pos);
            node(id).raw = t.text;
            node(id).text = keep(std::move(value));
            break;
        }
        case Tok::LParen: {
            // The parenthesized pipeline becomes this operand when it ends.
            Pos at = t.pos;
            open_pipe(Goal::Paren, "parenthesized pipeline", Tok::RParen, kNoNode);
            pipes_.back().paren_pos = at;
            return;
        }
        default: fail_unexpected(t, "operand");
    }
    finish_operand(p, id, word);
}

void Parser::finish_operand(OpenPipe& p, NodeId term, std::string_view first_word) {
    std::vector<std::string_view> fields;
    if (!first_word.empty()) fields.push_back(first_word);
    std::size_t own = fields.size();
    Pos chained_at = 0;  // a chain sits at its first chained field, as Go reports it
    for (;;) {
        Token t = pull();
        if (t.kind != Tok::Field) {
            put_back(std::move(t));
            break;
        }
        if (fields.size() == own) {
            // A literal takes no fields: the first one is the error, before
            // anything after it is scanned.
            switch (node(term).kind) {
                case NodeKind::Bool: case NodeKind::String: case NodeKind::Number: case NodeKind::Nil:
                case NodeKind::Dot:
                    fail("unexpected . after term " + goquote::Quote(node_string(*tree_, term)));
                default: break;
            }
            chained_at = t.pos;
        }
        fields.push_back(t.text.substr(1));
    }
    NodeId operand = term;
    if (fields.size() > own) {
        if (node(term).kind == NodeKind::Field || node(term).kind == NodeKind::Variable) {
            node(term).pos = chained_at;
        } else {
            operand = new_node(NodeKind::Chain, chained_at);
            node(operand).a = term;
        }
    }
    if (!fields.empty()) set_words(operand, fields.data(), fields.size());
    pending_.push_back(operand);
    p.step = Step::AfterOperand;
}

void Parser::end_command(OpenPipe& p) {
    take_kids(p.cmd, p.args_base);
    pending_.push_back(p.cmd);
    Token sep = pull();
    if (sep.kind != Tok::Pipe) put_back(std::move(sep));
    p.step = Step::Command;
}

void Parser::end_pipe() {
    OpenPipe p = pipes_.back();
    pipes_.pop_back();
    // Every stage after the first receives a value, so it must be callable.
    for (std::size_t i = p.cmds_base + 1; i < pending_.size(); ++i) {
        const Node& c = node(pending_[i]);
        NodeKind k = node(tree_->ids[c.kids_first]).kind;
        if (k == NodeKind::Bool || k == NodeKind::Dot || k == NodeKind::Nil || k == NodeKind::Number ||
            k == NodeKind::String)
            fail("non executable command in pipeline stage " + std::to_string(i - p.cmds_base + 1));
    }
    take_kids(p.pipe, p.cmds_base);
    set_words(p.pipe, p.decl, p.decl_count);
    switch (p.goal) {
        case Goal::Paren:
            finish_operand(pipes_.back(), p.pipe, {});
            return;
        case Goal::Action:
        case Goal::Template:
            node(p.owner).a = p.pipe;
            pending_.push_back(p.owner);
            anchor_line_ = 0;
            return;
        case Goal::Block: {
            // The block's body is a template of its own; the call stays here.
            node(p.owner).a = p.pipe;
            anchor_line_ = 0;
            open_definition(Role::Block, node(p.owner).text);
            blocks_.back().node = p.owner;
            blocks_.back().clause_line = last_line_;
            return;
        }
        case Goal::If:
        case Goal::Range:
        case Goal::With: {
            Node& n = node(p.owner);
            n.pos = node(p.pipe).pos;
            n.a = p.pipe;
            if (p.goal == Goal::Range) ++range_depth_;
            OpenBlock b;
            b.role = p.goal == Goal::If ? Role::If : p.goal == Goal::Range ? Role::Range : Role::With;
            b.node = p.owner;
            b.chained = p.chained;
            b.scope = p.scope;
            open_list(b);
            blocks_.push_back(std::move(b));
            return;
        }
    }
}

}  // namespace

std::string parse_text(std::string_view name, std::string_view text, const KnownFunction& known,
                       std::vector<std::unique_ptr<Tree>>& out) {
    std::vector<std::unique_ptr<Tree>> trees;
    Parser p(name, text, known, trees);
    try {
        p.run();
    } catch (const Failure& f) {
        return "template: " + std::string(name) + ":" + std::to_string(f.line) + ": " + f.text;
    }
    for (auto& t : trees) out.push_back(std::move(t));
    return {};
}

}  // namespace tmpl

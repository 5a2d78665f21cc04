// The parser: items to trees, with the grammar, scoping and error texts of
// Go's text/template/parse (the look-ahead of up to three items decides the
// line that an error names, so it is kept the same).
#include <cmath>
#include <map>

#include "gotemplate/detail.hpp"
#include "gotemplate/lex.hpp"

namespace gotemplate::detail {

namespace {

// Thrown by errorf() from any depth of the descent and caught in parse_text(), which turns it into
// the false result and *err.
struct ParseError {
    std::string msg;
};

// A pseudo node returned for {{end}} and {{else}}.
struct EndElse {
    bool is_else = false;
    Pos pos = 0;
    int line = 0;
};

// What the parsers of one text have in common. The main body and each nested define or block have
// a TreeParser of their own, but they read from the same lexer and add to the same set.
struct Shared {
    Lexer* lex;
    const Set* funcs;
    std::string parse_name;
    std::shared_ptr<const std::string> text;
    std::map<std::string, std::unique_ptr<Tree>> set;
    // Names in the order they were first added; the map above sorts by name and would lose it.
    std::vector<std::string> order;
    int depth = 0;  // nesting of pipelines and control structures
};

// Nesting beyond this is refused instead of exhausting the stack (Go 1.19
// has no limit and dies of stack overflow far later; newer Go versions
// refuse at 10000 with the same text).
constexpr int kMaxDepth = 1000;

// Recursive-descent parser for one template body. Look-ahead, variables and range depth belong to
// the instance, so a nested parser may only start or finish when no token is waiting in the
// other's look-ahead. The callers ensure this by consuming the closing delimiter, or the define
// keyword, before they hand over.
class TreeParser {
public:
    TreeParser(Shared& sh, std::string name) : name_(std::move(name)), sh_(sh) { vars_.push_back("$"); }

    // Go's Tree.parse for the text's own body.
    void parse_main();
    void parse_definition();
    std::unique_ptr<ListNode> root;
    std::string name_;

    // Continue a block: body until {{end}}.
    void parse_block_body(const std::string& ctx);
    void add();

private:
    Shared& sh_;
    // Look-ahead kept as a stack: token_[peek_count_ - 1] is returned next, and token_[0] is the
    // token lexed last.
    Token token_[3];
    int peek_count_ = 0;
    // Names in scope, innermost last. "$" is put in by the constructor and stays, because
    // control() cuts back only to the length it found.
    std::vector<std::string> vars_;
    // Starts at 0 in each parser, so a {{break}} in a {{block}} is refused even when the block
    // itself stands inside a {{range}}.
    int range_depth_ = 0;
    // Line of the "{{" of the action being parsed, 0 outside one; used only to extend lexer
    // errors.
    int action_line_ = 0;

    // Reports the line of the token lexed last, which after look-ahead can lie beyond the one at
    // fault. The name is that of the whole text, also inside a define.
    [[noreturn]] void errorf(const std::string& msg) {
        throw ParseError{"template: " + sh_.parse_name + ":" + std::to_string(token_[0].line) + ": " + msg};
    }
    [[noreturn]] void unexpected(const Token& t, const std::string& ctx) {
        // A lexer error brings its own text. The start of the action is added only when it lies on
        // another line.
        if (t.type == Item::Error) {
            std::string extra;
            if (action_line_ != 0 && action_line_ != t.line) {
                extra = " in action started at " + sh_.parse_name + ":" + std::to_string(action_line_);
                // Avoids saying "action" twice: "unclosed action" becomes "unclosed action started
                // at NAME:3".
                if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
            }
            errorf(t.val + extra);
        }
        errorf("unexpected " + token_string(t) + " in " + ctx);
    }

    // Returns a reference into token_, which later reads overwrite; callers that go on reading
    // must copy the token first.
    Token& next() {
        if (peek_count_ > 0) --peek_count_;
        else token_[0] = sh_.lex->next();
        return token_[peek_count_];
    }
    // Makes the token just returned the next one again; its slot still holds it, so nothing is
    // copied.
    void backup() { ++peek_count_; }
    // Puts t1 back in front of token_[0], which also counts as unread again.
    void backup2(const Token& t1) { token_[1] = t1; peek_count_ = 2; }
    // The next tokens are then t2, t1 and token_[0], in this order; note that the arguments come
    // in reading order.
    void backup3(const Token& t2, const Token& t1) { token_[1] = t1; token_[2] = t2; peek_count_ = 3; }
    Token& peek() {
        if (peek_count_ > 0) return token_[peek_count_ - 1];
        peek_count_ = 1;
        token_[0] = sh_.lex->next();
        return token_[0];
    }
    Token next_non_space() {
        for (;;) {
            Token& t = next();
            if (t.type != Item::Space) return t;
        }
    }
    // Spaces in front of the token are lost for good. Where a space separates arguments, peek()
    // must be used instead.
    Token peek_non_space() {
        Token t = next_non_space();
        backup();
        return t;
    }
    Token expect(Item e, const std::string& ctx) {
        Token t = next_non_space();
        if (t.type != e) unexpected(t, ctx);
        return t;
    }
    Token expect_one_of(Item a, Item b, const std::string& ctx) {
        Token t = next_non_space();
        if (t.type != a && t.type != b) unexpected(t, ctx);
        return t;
    }

    // A node or an {{end}}/{{else}} marker.
    struct Parsed {
        // Null when is_end_else is set; the marker is then described by ee.
        NodePtr node;
        bool is_end_else = false;
        EndElse ee;
    };
    std::unique_ptr<ListNode> item_list(EndElse& end);
    Parsed text_or_action();
    Parsed action();
    std::unique_ptr<PipeNode> pipeline(const std::string& ctx, Item end);
    void check_pipeline(PipeNode& p, const std::string& ctx);
    std::unique_ptr<CommandNode> command();
    NodePtr operand();
    NodePtr term();
    NodePtr new_number(const Token& t);
    NodePtr control(NodeType type, bool allow_else_if, const std::string& ctx);
    NodePtr if_control() { return control(NodeType::If, true, "if"); }
    std::string template_name(const Token& t, const std::string& ctx);
    NodePtr template_control();
    NodePtr block_control();
    std::string end_else_string(const EndElse& e) const { return e.is_else ? "{{else}}" : "{{end}}"; }
};

// Parses a body up to its {{end}} or {{else}}, which is consumed and handed back in end. Running
// out of input is an error here, unlike in parse_main(). Skipping spaces does not harm the
// template's own white space, which arrives as Text and not as Space.
std::unique_ptr<ListNode> TreeParser::item_list(EndElse& end) {
    auto list = std::make_unique<ListNode>(peek_non_space().pos);
    while (peek_non_space().type != Item::Eof) {
        Parsed p = text_or_action();
        if (p.is_end_else) {
            end = p.ee;
            return list;
        }
        list->nodes.push_back(std::move(p.node));
    }
    errorf("unexpected EOF");
}

TreeParser::Parsed TreeParser::text_or_action() {
    Token t = next_non_space();
    Parsed p;
    switch (t.type) {
        case Item::Text:
            p.node = std::make_unique<TextNode>(t.pos, t.val);
            return p;
        case Item::LeftDelim: {
            action_line_ = t.line;
            // The destructor clears the line on each way out, a thrown error included, so later
            // errors outside the action do not mention it.
            struct Clear {
                int& l;
                ~Clear() { l = 0; }
            } clear{action_line_};
            return action();
        }
        case Item::Comment:
            p.node = std::make_unique<CommentNode>(t.pos, t.val);
            return p;
        default:
            unexpected(t, "input");
    }
}

TreeParser::Parsed TreeParser::action() {
    Token t = next_non_space();
    Parsed p;
    switch (t.type) {
        case Item::Block: p.node = block_control(); return p;
        case Item::Break:
        case Item::Continue: {
            bool brk = t.type == Item::Break;
            Token n = next_non_space();
            if (n.type != Item::RightDelim) unexpected(n, brk ? "{{break}}" : "{{continue}}");
            if (range_depth_ == 0) errorf(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
            if (brk) p.node = std::make_unique<BreakNode>(t.pos, t.line);
            else p.node = std::make_unique<ContinueNode>(t.pos, t.line);
            return p;
        }
        case Item::Else: {
            Token pk = peek_non_space();
            p.is_end_else = true;
            p.ee.is_else = true;
            // For "else if" the If token is left unread; control() looks for it to tell this form
            // from a plain {{else}}.
            if (pk.type == Item::If) {
                p.ee.pos = pk.pos;
                p.ee.line = pk.line;
                return p;
            }
            Token e = expect(Item::RightDelim, "else");
            p.ee.pos = e.pos;
            p.ee.line = e.line;
            return p;
        }
        case Item::End: {
            Token e = expect(Item::RightDelim, "end");
            p.is_end_else = true;
            p.ee.pos = e.pos;
            p.ee.line = e.line;
            return p;
        }
        case Item::If: p.node = if_control(); return p;
        case Item::Range: p.node = control(NodeType::Range, false, "range"); return p;
        case Item::Template: p.node = template_control(); return p;
        case Item::With: p.node = control(NodeType::With, false, "with"); return p;
        default: break;
    }
    // No keyword matched, so the token is the start of a pipeline and is given back to be parsed
    // as such.
    backup();
    Token pk = peek();
    auto pipe = pipeline("command", Item::RightDelim);
    p.node = std::make_unique<ActionNode>(pk.pos, pk.line, std::move(pipe));
    return p;
}

// Parses optional variable declarations and then commands up to the end token, which is consumed.
// ctx is more than error text: the value "range" permits a second variable.
std::unique_ptr<PipeNode> TreeParser::pipeline(const std::string& ctx, Item end) {
    struct Depth {
        // Bound to the shared counter, so nesting adds up across defines and blocks too, and it is
        // lowered on return and on error alike.
        int& d;
        ~Depth() { --d; }
    } depth{++sh_.depth};
    if (sh_.depth > kMaxDepth) errorf("max expression depth exceeded");
    Token first = peek_non_space();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
decls:
    if (Token v = peek_non_space(); v.type == Item::Variable) {
        next();
        // Whether "$x" is declared or merely used shows only in the next token that is not a
        // space. That takes up to three tokens: the variable, a space and the one after it.
        Token after = peek();
        Token nxt = peek_non_space();
        if (nxt.type == Item::Assign || nxt.type == Item::Declare) {
            pipe->is_assign = nxt.type == Item::Assign;
            next_non_space();
            pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
            // The name is in scope from here on, before the value after it is parsed.
            vars_.push_back(v.val);
        } else if (nxt.type == Item::Char && nxt.val == ",") {
            next_non_space();
            pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
            vars_.push_back(v.val);
            if (ctx == "range" && pipe->decl.size() < 2) {
                Item k = peek_non_space().type;
                // "range $i, $e := .x" goes round once more for $e. A closing token is let through
                // too, so that "{{range $i,}}" fails below with "missing value for range".
                if (k == Item::Variable || k == Item::RightDelim || k == Item::RightParen) goto decls;
                errorf("range can only initialize variables");
            }
            errorf("too many declarations in " + ctx);
        } else if (after.type == Item::Space) {
            // Not a declaration, so all three tokens go back. The space must be among them, since
            // command() needs it to separate "$x" from its next argument.
            backup3(v, after);
        } else {
            backup2(v);
        }
    }
    for (;;) {
        Token t = next_non_space();
        // Tested before the switch, because the end token is not one that can start a command.
        if (t.type == end) {
            check_pipeline(*pipe, ctx);
            return pipe;
        }
        switch (t.type) {
            case Item::Bool: case Item::CharConstant: case Item::Complex: case Item::Dot:
            case Item::Field: case Item::Identifier: case Item::Number: case Item::Nil:
            case Item::RawString: case Item::String: case Item::Variable: case Item::LeftParen:
                backup();
                pipe->cmds.push_back(command());
                break;
            default:
                unexpected(t, ctx);
        }
    }
}

// The first command may be a plain value, but a later one receives the result before it and cannot
// be a constant, nil or dot: "1 | 2" fails at stage 2. args[0] exists, as command() refuses an
// empty list.
void TreeParser::check_pipeline(PipeNode& p, const std::string& ctx) {
    if (p.cmds.empty()) errorf("missing value for " + ctx);
    for (std::size_t i = 1; i < p.cmds.size(); ++i) {
        switch (p.cmds[i]->args[0]->type) {
            case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number:
            case NodeType::String:
                errorf("non executable command in pipeline stage " + std::to_string(i + 1));
            default: break;
        }
    }
}

// Collects operands separated by spaces. A closing token is given back for pipeline() to match,
// while a pipe is consumed, so the caller's next token starts the following command.
std::unique_ptr<CommandNode> TreeParser::command() {
    auto cmd = std::make_unique<CommandNode>(peek_non_space().pos);
    for (;;) {
        peek_non_space();
        NodePtr op = operand();
        // Null after a trailing space, as in "{{.X }}", where the closing delimiter is no operand;
        // the next() below then reads it.
        if (op) cmd->args.push_back(std::move(op));
        Token t = next();
        if (t.type == Item::Space) continue;
        if (t.type == Item::RightDelim || t.type == Item::RightParen) backup();
        else if (t.type != Item::Pipe) unexpected(t, "operand");
        break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
}

// Parses a term and the fields attached to it. It uses peek(), which keeps spaces, so ".A.B" is
// one operand and ".A .B" are two. Fields and variables absorb the names into their own list; a
// parenthesized pipeline or a function name gets a ChainNode around it.
NodePtr TreeParser::operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    if (peek().type == Item::Field) {
        auto chain = std::make_unique<ChainNode>(peek().pos, nullptr);
        while (peek().type == Item::Field) chain->field.emplace_back(next().val.substr(1));
        switch (node->type) {
            case NodeType::Field: {
                auto* f = static_cast<FieldNode*>(node.get());
                auto nf = std::make_unique<FieldNode>(chain->pos);
                for (auto& x : f->ident) nf->ident.emplace_back(x.name);
                for (auto& x : chain->field) nf->ident.emplace_back(x.name);
                return nf;
            }
            case NodeType::Variable: {
                auto* v = static_cast<VariableNode*>(node.get());
                std::vector<std::string> id = v->ident;
                for (auto& x : chain->field) id.push_back(x.name);
                return std::make_unique<VariableNode>(chain->pos, std::move(id));
            }
            case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil:
            case NodeType::Dot:
                // A constant, nil or dot has no fields to select.
                errorf("unexpected . after term " + quote(to_string(*node)));
            default:
                chain->node = std::move(node);
                return chain;
        }
    }
    return node;
}

// Returns null, with the token given back, when it cannot start an operand. Functions and
// variables are checked here, so an unknown name fails while parsing and not when the template
// runs.
NodePtr TreeParser::term() {
    Token t = next_non_space();
    switch (t.type) {
        case Item::Identifier:
            if (!sh_.funcs->has_function(t.val)) errorf("function " + quote(t.val) + " not defined");
            return std::make_unique<IdentifierNode>(t.pos, t.val);
        case Item::Dot: return std::make_unique<DotNode>(t.pos);
        case Item::Nil: return std::make_unique<NilNode>(t.pos);
        case Item::Variable: {
            for (auto& v : vars_)
                if (v == t.val) return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{t.val});
            errorf("undefined variable " + quote(t.val));
        }
        case Item::Field: {
            auto f = std::make_unique<FieldNode>(t.pos);
            f->ident.emplace_back(t.val.substr(1));
            return f;
        }
        case Item::Bool: return std::make_unique<BoolNode>(t.pos, t.val == "true");
        case Item::CharConstant: case Item::Complex: case Item::Number: return new_number(t);
        // The opening parenthesis is already consumed; pipeline() consumes the closing one.
        case Item::LeftParen: return pipeline("parenthesized pipeline", Item::RightParen);
        case Item::String: case Item::RawString: {
            std::string s;
            if (!unquote(t.val, s)) errorf("invalid syntax");
            return std::make_unique<StringNode>(t.pos, t.val, std::move(s));
        }
        default: break;
    }
    backup();
    return nullptr;
}

// Go's simplification of a complex constant with zero imaginary part.
static void promote_float(NumberNode& n) {
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. The upper bound is 2^63, which is itself too large, hence the strict comparison.
    // Casting back then detects a fraction: 3.0 gains the integer 3, while 2.5 stays a float only.
    if (!n.is_int && n.f >= -9.2233720368547758e18 && n.f < 9.2233720368547758e18 &&
        double(std::int64_t(n.f)) == n.f) {
        n.is_int = true;
        n.i = std::int64_t(n.f);
    }
    if (!n.is_uint && n.f >= 0 && n.f < 1.8446744073709552e19 && double(std::uint64_t(n.f)) == n.f) {
        n.is_uint = true;
        n.u = std::uint64_t(n.f);
    }
}

// Records each kind of number that the text can stand for, so that one constant may be int,
// unsigned, float and complex at once. Text that fits none of them is an error.
NodePtr TreeParser::new_number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    const std::string& text = t.val;
    if (t.type == Item::CharConstant) {
        char32_t r;
        std::string_view tail;
        if (!unquote_char(std::string_view(text).substr(1), '\'', r, tail)) errorf("invalid syntax");
        // One character has been decoded, so only the closing quote may remain; 'ab' leaves "b'"
        // and is refused.
        if (tail != "'") errorf("malformed character constant: " + text);
        n->is_char = true;
        n->is_int = n->is_uint = n->is_float = true;
        n->i = std::int64_t(r);
        n->u = r;
        n->f = double(r);
        return n;
    }
    if (t.type == Item::Complex) {
        // re±imi
        std::size_t split = std::string::npos;
        // Searches from the end for the sign between the two parts and skips signs that belong to
        // an exponent. "1e+2-3i" splits at index 4 into "1e+2" and "-3", with the 'i' cut off.
        // Index 0 is left out, as a sign there belongs to the real part.
        for (std::size_t k = text.size() - 1; k > 0; --k) {
            if ((text[k] == '+' || text[k] == '-') && text[k - 1] != 'e' && text[k - 1] != 'E' &&
                text[k - 1] != 'p' && text[k - 1] != 'P') {
                split = k;
                break;
            }
        }
        double re = 0, im = 0;
        if (split == std::string::npos || !parse_float(std::string_view(text).substr(0, split), re) ||
            !parse_float(std::string_view(text).substr(split, text.size() - split - 1), im))
            errorf("expected integer");
        n->is_complex = true;
        n->re = re;
        n->im = im;
        // With no imaginary part the constant is usable as a real number as well: "3+0i" also
        // becomes the float and integer 3.
        if (im == 0) {
            n->is_float = true;
            n->f = re;
            promote_float(*n);
        }
        return n;
    }
    if (!text.empty() && text.back() == 'i') {
        double f;
        if (parse_float(std::string_view(text).substr(0, text.size() - 1), f)) {
            n->is_complex = true;
            n->re = 0;
            n->im = f;
            if (f == 0) {
                n->is_float = true;
                n->f = 0;
                promote_float(*n);
            }
            return n;
        }
    }
    std::uint64_t u;
    if (parse_uint(text, u)) { n->is_uint = true; n->u = u; }
    std::int64_t i;
    if (parse_int(text, i)) {
        n->is_int = true;
        n->i = i;
        // Zero counts as unsigned even if only parse_int accepted the way it was written.
        if (i == 0) { n->is_uint = true; n->u = 0; }
    }
    if (n->is_int) {
        n->is_float = true;
        n->f = double(n->i);
    } else if (n->is_uint) {
        n->is_float = true;
        n->f = double(n->u);
    } else {
        double f;
        if (parse_float(text, f)) {
            // Both integer conversions failed, yet the text reads as a number without point or
            // exponent, so it is an integer too large for 64 bits, such as 99999999999999999999.
            // "1e3" passes, and promote_float() makes it the integer 1000 too.
            if (text.find_first_of(".eEpP") == std::string::npos) errorf("integer overflow: " + quote(text));
            n->is_float = true;
            n->f = f;
            promote_float(*n);
        }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) errorf("illegal number syntax: " + quote(text));
    return n;
}

// Parses if, range and with after their keyword, up to and including the matching {{end}}.
NodePtr TreeParser::control(NodeType type, bool allow_else_if, const std::string& ctx) {
    struct Depth {
        int& d;
        ~Depth() { --d; }
    } depth{++sh_.depth};
    if (sh_.depth > kMaxDepth) errorf("max expression depth exceeded");
    // Variables declared in the pipeline or the bodies last until the cut back to this length
    // below, so those of the pipeline are visible in the else branch too.
    std::size_t mark = vars_.size();
    auto pipe = pipeline(ctx, Item::RightDelim);
    // Raised for the body only: a {{break}} in the pipeline's else branch needs another range
    // around it.
    if (type == NodeType::Range) ++range_depth_;
    EndElse next{};
    auto list = item_list(next);
    if (type == NodeType::Range) --range_depth_;
    std::unique_ptr<ListNode> else_list;
    if (next.is_else) {
        // The nested if becomes the sole node of the else list and consumes the one {{end}} that
        // closes the whole chain, so no further {{end}} is read here.
        if (allow_else_if && peek().type == Item::If) {
            this->next();
            else_list = std::make_unique<ListNode>(next.pos);
            else_list->nodes.push_back(if_control());
        } else {
            EndElse e2{};
            else_list = item_list(e2);
            // A second {{else}} would otherwise be taken for the end of the branch.
            if (e2.is_else) errorf("expected end; found " + end_else_string(e2));
        }
    }
    vars_.resize(mark);
    auto b = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    b->pipe = std::move(pipe);
    b->list = std::move(list);
    b->else_list = std::move(else_list);
    return b;
}

std::string TreeParser::template_name(const Token& t, const std::string& ctx) {
    if (t.type == Item::String || t.type == Item::RawString) {
        std::string s;
        if (!unquote(t.val, s)) errorf("invalid syntax");
        return s;
    }
    unexpected(t, ctx);
}

NodePtr TreeParser::template_control() {
    const std::string ctx = "template clause";
    Token t = next_non_space();
    std::string name = template_name(t, ctx);
    std::unique_ptr<PipeNode> pipe;
    // The argument is optional; for {{template "x"}} the node's pipe stays null.
    if (next_non_space().type != Item::RightDelim) {
        backup();
        pipe = pipeline(ctx, Item::RightDelim);
    }
    auto n = std::make_unique<TemplateNode>(t.pos, t.line, name);
    n->pipe = std::move(pipe);
    return n;
}

// Defines a template on the spot and returns the node that invokes it. The pipeline is parsed
// here, in the surrounding scope, but the body gets a new parser and so sees only "$" and its own
// variables.
NodePtr TreeParser::block_control() {
    struct Depth {
        int& d;
        ~Depth() { --d; }
    } depth{++sh_.depth};
    if (sh_.depth > kMaxDepth) errorf("max expression depth exceeded");
    const std::string ctx = "block clause";
    Token t = next_non_space();
    std::string name = template_name(t, ctx);
    auto pipe = pipeline(ctx, Item::RightDelim);
    TreeParser block(sh_, name);
    EndElse end{};
    block.root = block.item_list(end);
    if (end.is_else) errorf("unexpected " + end_else_string(end) + " in " + ctx);
    block.add();
    auto n = std::make_unique<TemplateNode>(t.pos, t.line, name);
    n->pipe = std::move(pipe);
    return n;
}

// Stores the finished tree under its name. An empty tree gives way to a later one, and an empty
// newcomer leaves a filled tree as it is; two filled trees of one name are an error. The name
// enters order only the first time, so a replacement keeps its place.
void TreeParser::add() {
    auto it = sh_.set.find(name_);
    if (it == sh_.set.end() || is_empty_tree(it->second->root.get())) {
        auto tree = std::make_unique<Tree>();
        tree->name = name_;
        tree->parse_name = sh_.parse_name;
        tree->text = sh_.text;
        tree->root = std::move(root);
        if (it == sh_.set.end()) sh_.order.push_back(name_);
        sh_.set[name_] = std::move(tree);
        return;
    }
    if (!is_empty_tree(root.get())) errorf("template: multiple definition of template " + quote(name_));
}

// Called when "{{" and the define keyword are consumed. The name given to the constructor is a
// placeholder that the string literal replaces.
void TreeParser::parse_definition() {
    const std::string ctx = "define clause";
    Token n = expect_one_of(Item::String, Item::RawString, ctx);
    std::string s;
    if (!unquote(n.val, s)) errorf("invalid syntax");
    name_ = s;
    expect(Item::RightDelim, ctx);
    EndElse end{};
    root = item_list(end);
    if (end.is_else) errorf("unexpected " + end_else_string(end) + " in " + ctx);
    add();
}

void TreeParser::parse_main() {
    root = std::make_unique<ListNode>(peek().pos);
    while (peek().type != Item::Eof) {
        if (peek().type == Item::LeftDelim) {
            Token delim = next();
            // Definitions are recognized only here, at the top level; inside another body the
            // keyword ends up in pipeline() as an unexpected token.
            if (next_non_space().type == Item::Define) {
                TreeParser def(sh_, "definition");
                def.parse_definition();
                continue;
            }
            // Gives back the delimiter and the token after it, so text_or_action() sees the action
            // from its start.
            backup2(delim);
        }
        Parsed p = text_or_action();
        if (p.is_end_else) errorf("unexpected " + end_else_string(p.ee));
        root->nodes.push_back(std::move(p.node));
    }
    // The text's own tree comes last, after the definitions and blocks within it have added
    // theirs.
    add();
}

}  // namespace

bool parse_text(std::string_view name, std::shared_ptr<const std::string> text, const Set& funcs,
                ParseResult& out, std::string* err) {
    // A set with a function named "break" or "continue" keeps that word as a function name;
    // otherwise it is a keyword.
    Lexer lex(*text, !funcs.has_function("break"), !funcs.has_function("continue"));
    Shared sh{&lex, &funcs, std::string(name), text, {}, {}};
    try {
        TreeParser main(sh, std::string(name));
        main.parse_main();
    } catch (ParseError& e) {
        if (err) *err = std::move(e.msg);
        return false;
    }
    // Reached only on success, so a failed parse adds nothing to out.
    for (auto& n : sh.order) out.trees.push_back(std::move(sh.set[n]));
    return true;
}

}  // namespace gotemplate::detail

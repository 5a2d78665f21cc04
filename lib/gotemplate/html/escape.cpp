// The escaping pass: contexts through the trees, then the edits.
#include "gotemplate/html/escape.hpp"

#include <set>
#include <vector>

#include "gotemplate/ast.hpp"
#include "gotemplate/html/escapers.hpp"
#include "gotemplate/html/utf8.hpp"

namespace gotemplate::html {

namespace {

// What one (possibly tentative) walk has found out and wants to change.
// Tentative walks work on a copy and are merged into their parent only when
// their result is accepted.
struct Pass {
    // Seeded from the parent pass, so templates recorded there are not walked again. The entry for
    // a template being walked is an assumption that its recursive calls read.
    std::map<std::string, Context, std::less<>> output;       // template → output context
    // Keyed by mangled name. The copies are owned here until the commit moves them into the set.
    std::map<std::string, std::unique_ptr<Tree>, std::less<>> derived;  // copies made
    // Names passed to escape_tree during this pass. A child pass starts with none, which lets
    // escape_body tell whether a body called its own template.
    std::set<std::string, std::less<>> called;
    // The three edit maps are keyed by raw node pointers, so the tree holding each node must
    // outlive the commit. Until then the nodes keep their original content, because a list may be
    // walked more than once.
    std::map<ActionNode*, std::vector<std::string>> action_edits;
    std::map<TemplateNode*, std::string> template_edits;
    std::map<TextNode*, std::string> text_edits;
    // Copies replaced by a later copy of the same name; kept until the
    // commit because edits may point into them.
    std::vector<std::unique_ptr<Tree>> retired;

    // Folds an accepted child into this pass. Where both hold an entry for the same key, the
    // child's replaces the parent's. Trees and edit strings are moved out of the child, which must
    // not be used afterwards.
    void merge_from(Pass& o) {
        for (auto& [k, v] : o.output) output[k] = v;
        for (auto& [k, v] : o.derived) {
            auto& slot = derived[k];
            // The displaced copy is parked, not destroyed, because edits already recorded may be
            // keyed by its nodes.
            if (slot) retired.push_back(std::move(slot));
            slot = std::move(v);
        }
        for (auto& t : o.retired) retired.push_back(std::move(t));
        for (auto& k : o.called) called.insert(k);
        for (auto& [k, v] : o.action_edits) action_edits[k] = std::move(v);
        for (auto& [k, v] : o.template_edits) template_edits[k] = std::move(v);
        for (auto& [k, v] : o.text_edits) text_edits[k] = std::move(v);
    }
};

// The contexts at the {{break}}s and {{continue}}s of the innermost range.
struct RangeContext {
    // Ranges nest as a linked list of stack objects. escape_branch links a new one in and must
    // restore the outer one before the object goes out of scope.
    RangeContext* outer = nullptr;
    // The node is kept beside the context so that join_range can report the line of the offending
    // break or continue.
    std::vector<std::pair<Context, const Node*>> breaks, continues;
};

// Errors travel as ordinary contexts in the Error state. Without a tree the location stays empty,
// and the message falls back on the template name that escape_template fills in.
Context node_error(const Tree* t, const Node& n, std::string description) {
    Context c = error_context(std::move(description));
    if (t) c.err->location = location(*t, n);
    return c;
}

bool is_predefined_escaper(std::string_view s) { return s == "html" || s == "urlquery"; }

// The predefined escaper that does the same as one of ours, for merging.
std::string_view equivalent_escaper(std::string_view s) {
    if (s == "_html_template_attrescaper" || s == "_html_template_htmlescaper" ||
        s == "_html_template_rcdataescaper")
        return "html";
    if (s == "_html_template_urlescaper" || s == "_html_template_urlnormalizer") return "urlquery";
    // Any other name stands for itself, so it matches nothing but the same name.
    return s;
}

// Returns null when the command begins with something other than an identifier, such as a field or
// a variable. The pointer is borrowed from the command.
const IdentifierNode* first_ident(const CommandNode& c) {
    if (c.args.empty() || c.args[0]->type != NodeType::Identifier) return nullptr;
    return static_cast<const IdentifierNode*>(c.args[0].get());
}

// Makes the pipeline end in the escapers `names`, in order. A pipeline that
// already ends in html or urlquery keeps that escaper in place of an
// equivalent one of ours.
void ensure_pipeline_contains(const gotemplate::Set& set, PipeNode& p, std::vector<std::string> names) {
    if (names.empty()) return;
    // Tracks the number of commands that stay in front of the added escapers, so it changes with
    // each push and pop below.
    std::size_t keep = p.cmds.size();
    if (keep > 0) {
        CommandNode& last = *p.cmds.back();
        const IdentifierNode* id = first_ident(last);
        if (id && is_predefined_escaper(id->ident)) {
            std::string esc = id->ident;
            // With several arguments, html itself would be the command that collects them. Moving
            // them to a command of their own leaves html as a separate last stage, which can then
            // be shifted among the added escapers.
            if (p.cmds.size() == 1 && last.args.size() > 1) {
                // {{html a b}} becomes {{_eval_args_ a b | html}}.
                last.args[0] = std::make_unique<IdentifierNode>(last.args[0]->pos, "_eval_args_");
                p.cmds.push_back(make_escaper_command(p.pos, esc));
                ++keep;
            }
            bool dup = false;
            // The user's escaper takes the position of its equivalent. With names urlfilter,
            // urlnormalizer, attrescaper, the pipeline .X | urlquery loses its last command here
            // and ends as .X | urlfilter | urlquery | attrescaper, each of ours with its
            // _html_template_ prefix.
            for (std::string& n : names) {
                if (equivalent_escaper(n) == esc) {
                    n = esc;
                    dup = true;
                }
            }
            if (dup) {
                // It comes back with the escapers below.
                p.cmds.pop_back();
                --keep;
            }
        }
    }
    // Escapers already in the kept commands, reduced to their equivalents, so that the same work
    // is not added a second time.
    std::set<std::string, std::less<>> present;
    for (std::size_t i = 0; i < keep; ++i)
        if (const IdentifierNode* id = first_ident(*p.cmds[i]))
            present.insert(std::string(equivalent_escaper(id->ident)));
    std::vector<std::string> added;
    for (const std::string& n : names)
        if (!present.count(equivalent_escaper(n))) added.push_back(n);
    // Two or more of our escapers in a row run as one chained function.
    bool ours = added.size() >= 2;
    // One predefined name in the list, put there by the replacement above, rules out chaining, and
    // the escapers are then appended one by one.
    for (const std::string& n : added) ours = ours && n.rfind("_html_template_", 0) == 0;
    // The chained form is used just when the set has a function of that name. Otherwise each
    // escaper becomes its own command, in the same order.
    if (ours && set.function(chain_name(added))) {
        p.cmds.push_back(make_escaper_command(p.pos, chain_name(added)));
        return;
    }
    for (const std::string& n : added) p.cmds.push_back(make_escaper_command(p.pos, n));
}

// Carries a context through the trees node by node and records the wanted edits in the current
// Pass, leaving the trees unchanged. pass_, tree_ and range_ are a moving position: a nested walk
// replaces them and puts them back, so every early return has to restore what it changed.
class Walker {
public:
    using Pristine = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;
    // The set, the snapshots and the top pass are held by reference or pointer and must outlive
    // the walker.
    Walker(gotemplate::Set& set, const Pristine& pristine, Pass& top)
        : set_(set), pristine_(pristine), pass_(&top) {}

    // The context after template `name` entered in c, and its derived name.
    Context escape_tree(const Context& c, const Node* node, const std::string& name,
                        std::string& dname) {
        dname = mangle(c, name);
        // Recorded before the lookup below, so that a recursive call answered from output still
        // counts as a call when escape_body judges the result.
        pass_->called.insert(dname);
        // A name with a recorded context is not walked again. This is what stops recursion, since
        // escape_body records an assumption before it enters the body.
        if (auto it = pass_->output.find(dname); it != pass_->output.end()) return it->second;
        Tree* t = tree(name);
        if (!t) {
            std::string d = "no such template " + go_quote(name);
            // A call site gives the error a location. The top-level template has no node, so its
            // error carries just the description.
            if (node) return node_error(tree_, *node, d);
            return error_context(d);
        }
        // A template entered outside plain element text needs different escapers, so it gets a
        // copy under the mangled name, and the tree under the original name stays free for text
        // use.
        if (dname != name) {
            Tree* dt = tree(dname);
            if (!dt) {
                // The snapshot is preferred because the tree in the set may already carry escapers
                // from an earlier commit, and cloning that would stack a second set on top.
                // Without a snapshot the current tree is cloned.
                auto it = pristine_.find(name);
                auto copy = clone_tree(it != pristine_.end() ? *it->second : *t, dname);
                dt = copy.get();
                pass_->derived[dname] = std::move(copy);
            }
            t = dt;
        }
        return compute_out_ctx(c, *t);
    }

private:
    gotemplate::Set& set_;
    const Pristine& pristine_;
    Pass* pass_;
    const Tree* tree_ = nullptr;  // the tree being walked, for error locations
    RangeContext* range_ = nullptr;

    // Looks in the set first, then among the copies made by the current pass. The const is cast
    // away because the edits keep mutable node pointers for the commit.
    Tree* tree(std::string_view name) {
        if (const Tree* t = set_.lookup(name)) return const_cast<Tree*>(t);
        if (auto it = pass_->derived.find(name); it != pass_->derived.end()) return it->second.get();
        return nullptr;
    }

    // Finds the context in which the template ends. A body that does not call itself is accepted
    // on the first walk unless it fails. A recursive one must end in the context assumed for its
    // own calls, so a mismatch leads to one more walk.
    Context compute_out_ctx(const Context& c, Tree& t) {
        bool ok;
        Context c1 = escape_body(c, t, ok);
        if (!ok) {
            // Try again assuming the first result as the output context.
            bool ok2;
            // The first result serves as both the entry context and the assumed output of this
            // walk, so a recursive body passes if it maps c1 to itself.
            Context c2 = escape_body(c1, t, ok2);
            if (ok2) { c1 = c2; ok = true; }
        }
        // An error from the walk keeps its own, more precise message. This one covers a recursive
        // body that walked without error but did not settle.
        if (!ok && c1.state != State::Error) {
            return node_error(&t, *t.root,
                              "cannot compute output context for template " + t.name);
        }
        return c1;
    }

    Context escape_body(const Context& c, Tree& t, bool& ok) {
        // Assume the output equals the input, so that recursive calls end.
        pass_->output[t.name] = c;
        // Template calls nest, so the caller's tree is put back afterwards; otherwise later errors
        // in the caller would be located in the called template.
        const Tree* saved = tree_;
        tree_ = &t;
        Context r = escape_list_conditionally(c, t.root.get(), [&](Pass& p, const Context& c1) {
            if (c1.state == State::Error) return false;
            // Without a call to itself the assumption was not used, so any result that is not an
            // error stands. With one, the result must equal the assumed context.
            if (!p.called.count(t.name)) return true;
            return c == c1;
        }, ok);
        tree_ = saved;
        return r;
    }

    // Walks the list in a child pass and keeps its findings only if the filter accepts them. The
    // resulting context is returned either way, so callers can use the result of a rejected walk.
    // On rejection the edits and copies are dropped with the child.
    template <class Filter>
    Context escape_list_conditionally(const Context& c, ListNode* list, Filter&& filter, bool& ok) {
        Pass child;
        // Only the recorded outputs are inherited. Edits and called names start empty, so the
        // filter sees what this walk alone has done.
        child.output = pass_->output;
        Pass* parent = pass_;
        pass_ = &child;
        Context r = escape_list(c, list);
        pass_ = parent;
        ok = filter(child, r);
        if (ok) parent->merge_from(child);
        return r;
    }

    Context escape_list(Context c, ListNode* list) {
        // A missing else list arrives as null and leaves the context as it was.
        if (!list) return c;
        for (auto& n : list->nodes) {
            c = escape(c, *n);
            // Nodes after a break or continue do not run, so they must not affect the context, and
            // they get no edits.
            if (c.state == State::Dead) break;
        }
        return c;
    }

    Context escape(const Context& c, Node& n) {
        switch (n.type) {
        case NodeType::Action: return escape_action(c, static_cast<ActionNode&>(n));
        case NodeType::If: return escape_branch(c, static_cast<BranchNode&>(n), "if");
        case NodeType::Range: return escape_branch(c, static_cast<BranchNode&>(n), "range");
        case NodeType::With: return escape_branch(c, static_cast<BranchNode&>(n), "with");
        case NodeType::List: return escape_list(c, static_cast<ListNode*>(&n));
        case NodeType::Template: return escape_template_call(c, static_cast<TemplateNode&>(n));
        case NodeType::Text: return escape_text(c, static_cast<TextNode&>(n));
        case NodeType::Break:
        case NodeType::Continue: {
            // The context at this point is saved for join_range, because the jump carries it to
            // the end of the loop body. The Dead result then drops out of the joins that follow.
            if (range_) {
                auto& v = n.type == NodeType::Break ? range_->breaks : range_->continues;
                v.emplace_back(c, &n);
            }
            Context d;
            d.state = State::Dead;
            return d;
        }
        default: return c;  // comments
        }
    }

    // Chooses the escapers for a printed value from the inside out: first those of the language
    // the value sits in, then the one for the surrounding attribute. The returned context is the
    // one just after the value.
    Context escape_action(Context c, ActionNode& n) {
        if (!n.pipe->decl.empty()) return c;  // {{$x := ...}} prints nothing
        // A value between attributes or before an attribute value starts a name or an unquoted
        // value, so the context moves there before the state is examined.
        c = nudge(c);
        // html and urlquery may only end a pipeline.
        for (std::size_t i = 0; i < n.pipe->cmds.size(); ++i) {
            const IdentifierNode* id = first_ident(*n.pipe->cmds[i]);
            if (!id || !is_predefined_escaper(id->ident)) continue;
            // Anything after html or urlquery could undo its work, so .X | html | print is
            // refused. html is also refused at the end when the value lands in an unquoted
            // attribute.
            if (i + 1 < n.pipe->cmds.size() ||
                (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && id->ident == "html")) {
                return node_error(tree_, n, "predefined escaper " + go_quote(id->ident) +
                                                " disallowed in template");
            }
        }
        std::vector<std::string> s;
        switch (c.state) {
        // The first error passes through the remaining nodes unchanged, so it is the one reported.
        case State::Error:
            return c;
        case State::URL: case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL:
        case State::CSSSqURL: case State::CSSURL:
            switch (c.url_part) {
            // At the very start of a URL the value could supply the scheme, so it is filtered as
            // well. In the URL state with double quotes this gives urlfilter, urlnormalizer and
            // then attrescaper.
            case UrlPart::None:
                s.push_back("_html_template_urlfilter");
                [[fallthrough]];
            case UrlPart::PreQuery:
                if (c.state == State::CSSDqStr || c.state == State::CSSSqStr)
                    s.push_back("_html_template_cssescaper");
                else
                    s.push_back("_html_template_urlnormalizer");
                break;
            case UrlPart::QueryOrFrag:
                s.push_back("_html_template_urlescaper");
                break;
            // Arises when join meets branches that end in different parts of a URL. The value
            // would need normalizing in one and full escaping in the other, so no single choice
            // fits.
            case UrlPart::Unknown:
                return node_error(tree_, n, to_string(n) +
                                                " appears in an ambiguous context within a URL");
            }
            break;
        case State::JS:
            s.push_back("_html_template_jsvalescaper");
            // A value is an operand: a '/' after it divides.
            c.js_ctx = JsCtx::DivOp;
            break;
        case State::JSDqStr: case State::JSSqStr:
            s.push_back("_html_template_jsstrescaper");
            break;
        case State::JSBqStr:
            return node_error(tree_, n, to_string(n) + " appears in a JS template literal");
        case State::JSRegexp:
            s.push_back("_html_template_jsregexpescaper");
            break;
        case State::CSS:
            s.push_back("_html_template_cssvaluefilter");
            break;
        case State::Text:
            s.push_back("_html_template_htmlescaper");
            break;
        case State::RCDATA:
            s.push_back("_html_template_rcdataescaper");
            break;
        case State::Attr:
            break;  // the delimiter's escaper below does it
        case State::AttrName: case State::Tag:
            // The value becomes part of an attribute name, so the text that follows has to be read
            // as continuing that name.
            c.state = State::AttrName;
            s.push_back("_html_template_htmlnamefilter");
            break;
        case State::Srcset:
            s.push_back("_html_template_srcsetescaper");
            break;
        default:
            if (is_comment(c.state)) {
                s.push_back("_html_template_commentescaper");
                break;
            }
            return node_error(tree_, n, "unexpected state " + std::string(name_of(c.state)));
        }
        // Added last because the attribute encloses the inner language: a JS value in a
        // double-quoted attribute gets jsvalescaper, then attrescaper. With no delimiter nothing
        // is added.
        switch (c.delim) {
        case Delim::None: break;
        case Delim::SpaceOrTagEnd: s.push_back("_html_template_nospaceescaper"); break;
        default: s.push_back("_html_template_attrescaper"); break;
        }
        pass_->action_edits[&n] = std::move(s);
        return c;
    }

    // Two contexts that meet after branches: equal, or equal but for the
    // URL part or the regexp/division guess (which become unknown), or equal
    // once both are nudged; otherwise an error.
    Context join(const Context& a, const Context& b, const Node& node, std::string_view what) {
        // Errors are tested before Dead, so an error in one branch is reported even if the other
        // branch ends in a break.
        if (a.state == State::Error) return a;
        if (b.state == State::Error) return b;
        // A dead branch never reaches the meeting point, so the other side decides alone. If both
        // are dead, the result is Dead too.
        if (a.state == State::Dead) return b;
        if (b.state == State::Dead) return a;
        if (a == b) return a;
        Context c = a;
        // Copies one field across and compares again, which shows whether that field was the sole
        // difference. A URL at PreQuery joined with one at QueryOrFrag gives Unknown, and a later
        // value there is refused.
        c.url_part = b.url_part;
        if (c == b) { c.url_part = UrlPart::Unknown; return c; }
        c = a;
        c.js_ctx = b.js_ctx;
        if (c == b) { c.js_ctx = JsCtx::Unknown; return c; }
        Context na = nudge(a), nb = nudge(b);
        // Recurses only if nudging changed at least one side. An error from the nested join is
        // dropped, so the message below shows the contexts as the branches really ended.
        if (!(na == a && nb == b)) {
            Context e = join(na, nb, node, what);
            if (e.state != State::Error) return e;
        }
        return node_error(tree_, node, "{{" + std::string(what) +
                                           "}} branches end in different contexts: " +
                                           to_string(a) + ", " + to_string(b));
    }

    // Merges the contexts of the jumps into the context at the end of the body, since execution
    // continues from any of them. The first mismatch ends the merge.
    Context join_range(Context c0, RangeContext& rc) {
        for (auto& [c, node] : rc.breaks) {
            c0 = join(c0, c, *node, "range");
            if (c0.state == State::Error) {
                c0.err->line = static_cast<const BreakNode*>(node)->line;
                c0.err->description = "at range loop break: " + c0.err->description;
                return c0;
            }
        }
        for (auto& [c, node] : rc.continues) {
            c0 = join(c0, c, *node, "range");
            if (c0.state == State::Error) {
                c0.err->line = static_cast<const ContinueNode*>(node)->line;
                c0.err->description = "at range loop continue: " + c0.err->description;
                return c0;
            }
        }
        return c0;
    }

    Context escape_branch(const Context& c, BranchNode& n, std::string_view what) {
        bool is_range = what == "range";
        Context c0;
        if (is_range) {
            RangeContext rc;
            rc.outer = range_;
            range_ = &rc;
            // This first walk records the edits for the body, in the current pass.
            c0 = escape_list(c, n.list.get());
            if (c0.state != State::Error) c0 = join_range(c0, rc);
            // Restored before the else list is walked, because a break there belongs to the
            // enclosing range. It also keeps range_ from pointing at a local that is gone.
            range_ = rc.outer;
            if (c0.state == State::Error) return c0;
            // The body may run again: it must lead back to where it started.
            RangeContext rc2;
            rc2.outer = range_;
            range_ = &rc2;
            bool ignored;
            // Starts from the end of the first iteration. The filter rejects every result, so this
            // walk serves as a check and the edits of the first walk stand. The jumps still reach
            // rc2, since they are recorded through range_ and not through the pass.
            Context c1 = escape_list_conditionally(c0, n.list.get(),
                                                   [](Pass&, const Context&) { return false; },
                                                   ignored);
            c0 = join(c0, c1, n, what);
            if (c0.state == State::Error) {
                range_ = rc2.outer;
                c0.err->line = n.line;
                c0.err->description = "on range loop re-entry: " + c0.err->description;
                return c0;
            }
            c0 = join_range(c0, rc2);
            range_ = rc2.outer;
            if (c0.state == State::Error) return c0;
        } else {
            c0 = escape_list(c, n.list.get());
        }
        // The else list starts from c, not from the end of the body. Without one, c itself is
        // joined: a body that moves a URL from None to QueryOrFrag gives Unknown after the end,
        // because the body may not have run.
        Context c1 = escape_list(c, n.else_list.get());
        return join(c0, c1, n, what);
    }

    Context escape_template_call(const Context& c, TemplateNode& n) {
        std::string dname;
        Context r = escape_tree(c, &n, n.name, dname);
        // In element text the mangled name equals the original, and the call needs no change.
        if (dname != n.name) pass_->template_edits[&n] = dname;
        return r;
    }

    Context escape_text(Context c, TextNode& n) {
        const std::string& s = n.text;
        // written is the offset of the first byte of s not yet copied into b or dropped, and i is
        // how far the contexts have advanced. Bytes between them are copied later in one piece.
        std::size_t written = 0, i = 0;
        std::string b;
        while (i != s.size()) {
            std::size_t nread;
            Context c1 = context_after_text(c, std::string_view(s).substr(i), nread);
            std::size_t i1 = i + nread;
            if (c.state == State::Text || c.state == State::RCDATA) {
                std::size_t end = i1;
                // The state changed, so the last '<' in the stretch opened the markup. If "1 < 2
                // <b" is read in one go, end becomes 6, the '<' at 2 is replaced, and the one at 6
                // is kept.
                if (c1.state != c.state) {
                    // The '<' that starts the tag stays as it is.
                    for (std::size_t j = end; j-- > i;)
                        if (s[j] == '<') { end = j; break; }
                }
                for (std::size_t j = i; j < end; ++j) {
                    if (s[j] == '<' && !starts_with_doctype(std::string_view(s).substr(j))) {
                        b.append(s, written, j - written);
                        b += "&lt;";
                        written = j + 1;
                    }
                }
            } else if (is_comment(c.state) && c.delim == Delim::None) {
                // Comment text is dropped; a JS block comment still
                // separates tokens (a line end if it held one).
                if (c.state == State::JSBlockCmt) {
                    std::string_view part = std::string_view(s).substr(written, i1 - written);
                    // In JavaScript a line end can end a statement, so a comment that held one
                    // must leave one behind.
                    b += has_line_terminator(part) ? '\n' : ' ';
                } else if (c.state == State::CSSBlockCmt) {
                    b += ' ';
                }
                // Skips the comment bytes. HTML and line comments leave nothing in their place.
                written = i1;
            }
            if (c.state != c1.state && is_comment(c1.state) && c1.delim == Delim::None) {
                // Keep the text before the comment's opening.
                std::size_t cs = i1 - 2;
                if (c1.state == State::HTMLCmt) cs -= 2;
                if (cs > written) b.append(s, written, cs - written);
                written = i1;
            }
            // Reading nothing is allowed if the state changes. With neither, the loop would not
            // end.
            if (i == i1 && c.state == c1.state) {
                // No progress: cannot happen for well-formed transitions.
                return error_context("internal error: no progress escaping text in " +
                                     std::string(name_of(c.state)));
            }
            c = c1;
            i = i1;
        }
        // written stays 0 when nothing was replaced or dropped, and the node then needs no edit.
        // After an error the text is not recorded either.
        if (written != 0 && c.state != State::Error) {
            if (!is_comment(c.state) || c.delim != Delim::None) b.append(s, written, std::string::npos);
            pass_->text_edits[&n] = std::move(b);
        }
        return c;
    }

    // Folds ASCII lower case to upper, so "<!doctype" matches as well and its '<' is left
    // unescaped.
    static bool starts_with_doctype(std::string_view s) {
        static constexpr std::string_view d = "<!DOCTYPE";
        if (s.size() < d.size()) return false;
        for (std::size_t k = 0; k < d.size(); ++k) {
            char x = s[k];
            if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
            if (x != d[k]) return false;
        }
        return true;
    }

    static bool has_line_terminator(std::string_view s) {
        if (s.find_first_of("\n\r") != std::string_view::npos) return true;
        // The UTF-8 forms of U+2028 and U+2029, which JavaScript also counts as line terminators.
        return s.find("\xE2\x80\xA8") != std::string_view::npos ||
               s.find("\xE2\x80\xA9") != std::string_view::npos;
    }
};

}  // namespace

// Has to run before the commit that edits these trees. A name already in output_ may have an
// edited tree in the set, so its earlier copy is kept as the source for further derived copies.
void Escaper::snapshot() {
    for (const std::string& name : set_.names()) {
        if (output_.count(name)) continue;  // already escaped: keep the old copy
        if (const Tree* t = set_.lookup(name)) pristine_[name] = clone_tree(*t, name);
    }
}

// Returns the error text, or nullopt on success. All changes gather in a local pass, so a failure
// leaves the set and output_ as they were.
std::optional<std::string> Escaper::escape_template(std::string_view name) {
    Pass pass;
    // Results of earlier calls are carried in, so templates escaped then are not walked and edited
    // twice.
    pass.output = output_;
    Walker w(set_, pristine_, pass);
    std::string dname;
    Context c = w.escape_tree(Context{}, nullptr, std::string(name), dname);
    if (c.err) {
        c.err->name = std::string(name);
        return c.err->text();
    }
    // The top-level template must leave the document in element text. One that ends inside a tag
    // or an open attribute value is refused.
    if (c.state != State::Text) {
        EscapeError e;
        e.name = std::string(name);
        e.description = "ends in a non-text context: " + to_string(c);
        return e.text();
    }
    // Commit: the walk succeeded, so every edit is safe to make.
    for (auto& [n, names] : pass.action_edits) ensure_pipeline_contains(set_, *n->pipe, names);
    for (auto& [n, dn] : pass.template_edits) n->set_name(dn);
    for (auto& [n, text] : pass.text_edits) n->text = std::move(text);
    // Moving a tree's owner leaves its nodes in place. Retired copies live on in the pass until
    // this function returns, after the edits that may point into them.
    for (auto& [k, t] : pass.derived) set_.add_tree(std::move(t));
    // Remembered for later calls, and by snapshot to know which trees may already carry edits.
    for (auto& [k, v] : pass.output) output_[k] = v;
    return std::nullopt;
}

}  // namespace gotemplate::html

// tmpl/html/analyse.cpp: the escaping analysis. One walk per (template,
// entry context) over the parse tree, carrying the context: text moves it
// (advance_text), actions get the escaper chain of the context they sit in,
// branches join, a range body is walked twice (the second time into a
// scratch plan), and {{template}} calls walk the callee once per copy. The
// walk keeps its nesting, calls included, on a stack of tasks.
#include "tmpl/html/analyse.hpp"

#include <map>
#include <set>

#include "tmpl/html/context.hpp"

namespace tmpl::html {
namespace {

constexpr std::uint32_t kNoPos = 0xffffffffu;

// The escapers a value needs in context c (already nudged); an empty chain
// and a failure text when no escaping is safe there.
std::vector<Escaper> chain_for(const Context& c, std::string& problem) {
    std::vector<Escaper> ch;
    auto url = [&] {
        switch (c.url) {
            case UrlPart::None: ch = {Escaper::UrlFilter, Escaper::UrlNormalize}; break;
            case UrlPart::PreQuery: ch = {Escaper::UrlNormalize}; break;
            case UrlPart::QueryOrFrag: ch = {Escaper::UrlEscape}; break;
            case UrlPart::Unknown: problem = "appears in an ambiguous context within a URL"; break;
        }
    };
    switch (c.state) {
        case State::Text: ch = {Escaper::Text}; break;
        case State::RCDATA: ch = {Escaper::Rcdata}; break;
        case State::AttrName: ch = {Escaper::AttrName}; break;
        case State::HTMLCmt:
        case State::JSBlockCmt:
        case State::JSLineCmt:
        case State::CSSBlockCmt:
        case State::CSSLineCmt: ch = {Escaper::Comment}; break;
        case State::Attr: break;
        case State::URL:
        case State::CSSURL:
        case State::CSSDqURL:
        case State::CSSSqURL: url(); break;
        case State::Srcset: ch = {Escaper::Srcset}; break;
        case State::JS: ch = {Escaper::JsValue}; break;
        case State::JSDqStr:
        case State::JSSqStr: ch = {Escaper::JsString}; break;
        case State::JSRegexp: ch = {Escaper::JsRegexp}; break;
        case State::JSBqStr: problem = "appears in a JS template literal"; break;
        case State::CSS: ch = {Escaper::CssValue}; break;
        case State::CSSDqStr:
        case State::CSSSqStr:
            // A CSS string may hold a URL: at its start an unsafe scheme is
            // filtered out, past its query it is escaped as a query.
            switch (c.url) {
                case UrlPart::None: ch = {Escaper::UrlFilter, Escaper::CssEscape}; break;
                case UrlPart::PreQuery: ch = {Escaper::CssEscape}; break;
                case UrlPart::QueryOrFrag: ch = {Escaper::UrlEscape}; break;
                case UrlPart::Unknown: problem = "appears in an ambiguous context within a URL"; break;
            }
            break;
        default: break;
    }
    if (!problem.empty()) return {};
    if (c.delim == Delim::SpaceOrTagEnd) ch.push_back(Escaper::AttrUnquoted);
    else if (c.delim != Delim::None) ch.push_back(Escaper::AttrValue);
    return ch;
}

// The context after a value printed at c (nudged): JS expects an operator.
Context after_value(Context c) {
    if (c.state == State::JS) c.js = JsCtx::DivOp;
    return c;
}

// The predefined escaper a command calls, if any.
std::string_view predefined(const Tree& t, const Node& cmd) {
    auto kids = t.kids(cmd);
    if (kids.empty()) return {};
    const Node& f = t.at(kids[0]);
    if (f.kind != NodeKind::Identifier) return {};
    if (f.text == "html" || f.text == "urlquery") return f.text;
    return {};
}

// How a walk reads two things the reference engine reads otherwise.
// Sound: every call of a copy continues from where the copy ends, and
// every continue of a range body must agree with the loop. Reference: a
// later call of a copy walked once without failing continues from where it
// started (a copy walked twice, recursive or failed, from where its first
// walk ended, as in the sound reading), and only a body's last continue is
// joined. The reference
// reading is walked only to name a failure as the reference engine does.
enum class Reading { Sound, Reference };

class Analyser {
public:
    Analyser(const TreeLookup& lookup, Reading reading) : lookup_(lookup), reading_(reading) {}

    Analysis run(std::string_view entry) {
        Analysis a;
        const Tree* t = lookup_(entry);
        if (!t) {
            a.error = "html/template: \"" + std::string(entry) + "\" is undefined";
            return a;
        }
        entry_ = std::string(entry);
        Context end = escape(*t, std::string(entry), Context{});
        if (end.is_error()) {
            a.error = text_of(*end.fail);
        } else if (end.state != State::Text) {
            a.error = "html/template:" + entry_ + ": ends in a non-text context: " + describe(end);
        }
        if (a.error.empty()) a.plans = std::move(plans_);
        return a;
    }

private:
    struct Loop {
        std::vector<std::pair<Context, NodeId>> breaks, continues;
    };

    std::string text_of(const Failure& f) const {
        std::string r = "html/template:";
        const Tree* t = static_cast<const Tree*>(f.tree);
        if (t && f.pos != kNoPos && f.line_only) r += t->parse_name + ":" + std::to_string(t->line(f.pos));
        else if (t && f.pos != kNoPos) r += t->location(f.pos);
        else r += entry_;
        r += ": ";
        r += f.text;
        return r;
    }

    Context fail_at(const Tree& t, Pos pos, std::string text) {
        return failed(fails_, std::move(text), pos, &t);
    }

    static void place_at_line(Failure& f, const Tree& t, Pos pos) {
        f.tree = &t;
        f.pos = pos;
        f.line_only = true;
    }

    // Escapes template t (called `name`) for entry context c; returns its
    // end context. A template that calls itself (directly or not) is first
    // walked assuming such calls end where they start. A walk that ends in
    // an error, or elsewhere than it assumed, is followed by one more walk
    // from where it ended, assuming that end for the calls: when that walk
    // succeeds and holds its assumption, its end is the copy's; else the
    // copy keeps the first walk's error, or fails with "cannot compute
    // output context" (the reference engine's two attempts). The second
    // walk after an error shows in the error text too: a break or continue
    // it meets amends the failure once more.
    //
    // The copies escaped while walking a copy are kept only when the copy
    // itself can be escaped: after a failed walk (and after a first walk
    // that assumed another end) they are dropped, and a later call walks
    // them anew. The copy itself keeps its end, error or not.
    //
    // A copy is walked as a task of the walk (visit): start_copy begins it,
    // copy_step takes it on each time a walk of its template ends.
    // Which copies being walked have been called back so far. A walk that
    // is dropped (a first walk walked again, a failed one, a range body's
    // second walk) does not count its calls back, as in the reference
    // engine: restore() forgets the marks it made.
    std::vector<std::pair<std::string, bool>> recursion_marks() const {
        std::vector<std::pair<std::string, bool>> m;
        for (auto& [k, a] : active_) m.emplace_back(k, a.recursed);
        return m;
    }
    void restore(const std::vector<std::pair<std::string, bool>>& marks) {
        for (auto& [k, r] : marks)
            if (auto it = active_.find(k); it != active_.end()) it->second.recursed = r;
    }

    // How many copies were escaped so far, to drop those escaped after.
    struct Escaped {
        std::size_t done;
        std::size_t plans;
    };
    Escaped escaped() const { return Escaped{done_order_.size(), plans_.size()}; }
    void forget_since(const Escaped& e) {
        for (; done_order_.size() > e.done; done_order_.pop_back()) done_.erase(done_order_.back());
        plans_.resize(e.plans);
    }

    static constexpr std::size_t kScratch = static_cast<std::size_t>(-1);

    NodePlan& plan(std::size_t index, NodeId id) {
        if (index == kScratch) {
            if (scratch_.size() <= id) scratch_.resize(id + 1);
            return scratch_[id];
        }
        return plans_[index].nodes[id];
    }

    // A node being walked, or a copy being escaped, and how far.
    struct Task {
        const Tree* t = nullptr;
        NodeId id = kNoNode;     // the node (a copy: its template's root)
        std::size_t pi = 0;      // the plan this walk writes (a copy: its own)
        int phase = 0;
        std::size_t next = 0;    // List: the next item
        Context c0, c1;          // the context before; a first result
        Escaped before{};        // Range, copy: the copies escaped before
        std::vector<std::pair<std::string, bool>> marks;
        bool copy = false;       // a copy of a template (name, later)
        std::string name;
        Context later;           // copy: what later calls continue from
        bool walked_again = false;  // copy: its template was walked a second time
    };

    // Walks node root of t (into plan pi) from context c and returns the
    // context after it.
    Context visit(const Tree& t, std::size_t pi, NodeId root, Context c) {
        Walk w(*this);
        w.begin(t, root, pi, c);
        return w.run();
    }

    // Escapes template t (called name) for entry context c; returns its
    // end context.
    Context escape(const Tree& t, const std::string& name, const Context& c) {
        Walk w(*this);
        w.start_copy(t, name, c);
        return w.run();
    }

    // One walk. An error context flows on like any other (so later calls
    // still name their copies by it, and a call of a missing template still
    // replaces it), as the reference engine reports.
    //
    // Lists, branches, ranges and the copies that calls escape keep their
    // nesting on a stack of tasks, not the thread's: starting a node walks
    // a leaf at once (into cur) or pushes its task; each turn of run()
    // takes the task on top one phase further, and a task that finishes
    // leaves its result in cur for the task below.
    //
    // A range body is walked from the context before it, and its end
    // joined with each break and continue; then walked once more from
    // there (into a scratch plan: the first walk's plan is the one kept),
    // which must end there again, and the breaks and continues of that
    // walk must join it too. The copies that second walk escapes are
    // dropped after it (the first walk's plan is the one run, and it calls
    // the copies of the first walk), so a later call escapes them anew, as
    // the reference engine does.
    struct Walk {
        Analyser& a;
        std::vector<Task> tasks;
        Context cur;

        explicit Walk(Analyser& an) : a(an) {}

        void finish(Context r) {
            tasks.pop_back();
            cur = std::move(r);
        }

        void begin(const Tree& t, NodeId id, std::size_t into, const Context& from) {
            if (id == kNoNode) {
                cur = from;
                return;
            }
            ++a.visits_;
            switch (t.at(id).kind) {
                case NodeKind::List: case NodeKind::If: case NodeKind::With: case NodeKind::Range: {
                    Task k;
                    k.t = &t;
                    k.id = id;
                    k.pi = into;
                    k.c0 = from;
                    tasks.push_back(std::move(k));
                    return;
                }
                case NodeKind::Template: {
                    const Node& n = t.at(id);
                    if (from.state == State::Dead) {
                        cur = from;
                        return;
                    }
                    const Tree* callee = a.lookup_(n.text);
                    if (!callee) {  // every such call fails anew
                        cur = a.fail_at(t, n.pos, "no such template \"" + std::string(n.text) + "\"");
                        return;
                    }
                    a.plan(into, id).callee = std::string(n.text) + copy_suffix(from);
                    const Context c = from;
                    start_copy(*callee, std::string(n.text), c);
                    return;
                }
                default: cur = a.visit_leaf(t, into, id, from); return;
            }
        }

        // Every call of a copy continues from where the copy ends, the
        // first or a later one: output after a later call lands in that
        // end context and is escaped for it. A copy being walked answers
        // with what it assumed. Otherwise the copy is walked.
        void start_copy(const Tree& t, const std::string& name, const Context& c) {
            std::string copy = name + copy_suffix(c);
            if (auto it = a.done_.find(copy); it != a.done_.end()) {
                cur = it->second;
                return;
            }
            if (auto it = a.active_.find(copy); it != a.active_.end()) {
                it->second.recursed = true;
                cur = it->second.assumed;
                return;
            }
            Task k;
            k.t = &t;
            k.id = t.root;
            k.pi = a.plans_.size();
            k.copy = true;
            k.c0 = c;
            a.plans_.push_back(Plan{copy, &t, std::vector<NodePlan>(t.nodes.size())});
            k.before = a.escaped();
            k.marks = a.recursion_marks();
            a.active_[copy] = Active{c, false};
            k.name = std::move(copy);
            k.phase = 1;
            const std::size_t index = k.pi;
            tasks.push_back(std::move(k));
            begin(t, t.root, index, c);
        }

        // A walk of copy k's template has ended (in cur).
        void copy_step(Task& k) {
            const Tree& t = *k.t;
            if (k.phase == 1) {
                const Context end = cur;
                // The walk after a failure changes only the error's text;
                // past a bound on the walking done so far it is left out,
                // since failing copies that call each other would be walked
                // an exponential number of times (the reference engine
                // spends that time).
                const bool again_after_failure = end.is_error() && a.visits_ < kVisitsBeforeFailureWalksStop;
                k.c1 = end;
                // What a later call of the copy continues from: its end, but
                // after "cannot compute output context" the end its second
                // walk assumed (the analysis has failed either way; this
                // keeps the reference engine's error texts).
                k.later = end;
                if (again_after_failure || (!end.is_error() && a.active_[k.name].recursed && !(end == k.c0))) {
                    a.forget_since(k.before);
                    a.restore(k.marks);
                    a.active_[k.name] = Active{end, false};
                    a.plans_[k.pi].nodes.assign(t.nodes.size(), NodePlan{});
                    k.phase = 2;
                    k.walked_again = true;
                    const std::size_t index = k.pi;
                    begin(t, t.root, index, end);
                    return;
                }
                k.phase = 3;
            } else if (k.phase == 2) {
                const Context again = cur;
                if (!again.is_error() && (!a.active_[k.name].recursed || again == k.c1)) {
                    k.c1 = k.later = again;
                } else if (!k.c1.is_error()) {
                    k.later = k.c1;
                    k.c1 = a.fail_at(t, t.at(t.root).pos, "cannot compute output context for template " + k.name);
                }
                k.phase = 3;
            }
            // The copy's end: the copies escaped while walking it are kept
            // only when it can be escaped.
            a.active_.erase(k.name);
            if (k.c1.is_error()) {
                a.forget_since(k.before);
                a.restore(k.marks);
            }
            // In the reference reading a copy walked once without failing
            // continues, when called again, from where it started: the end
            // its walk assumed for such calls.
            const bool from_start = a.reading_ == Reading::Reference && !k.walked_again && !k.later.is_error();
            a.done_[k.name] = from_start ? k.c0 : k.later;
            a.done_order_.push_back(k.name);
            finish(k.c1);
        }

        Context run() {
            while (!tasks.empty()) {
                Task& k = tasks.back();
                if (k.copy) {
                    copy_step(k);
                    continue;
                }
                const Tree& t = *k.t;
                const Node& n = t.at(k.id);
                switch (n.kind) {
                    case NodeKind::List: {
                        if (k.phase == 0) {
                            k.phase = 1;
                            cur = k.c0;
                        }
                        auto kids = t.kids(n);
                        if (k.next == kids.size()) {
                            tasks.pop_back();  // cur: after the last item
                            break;
                        }
                        const NodeId kid = kids[k.next++];
                        const Context from = cur;
                        begin(t, kid, k.pi, from);
                        break;
                    }
                    case NodeKind::If:
                    case NodeKind::With:
                        if (k.phase == 0) {
                            k.phase = 1;
                            begin(t, n.b, k.pi, k.c0);
                        } else if (k.phase == 1) {
                            k.c1 = cur;
                            k.phase = 2;
                            if (n.c == kNoNode) cur = k.c0;
                            else begin(t, n.c, k.pi, k.c0);
                        } else {
                            finish(merge_branches(k.c1, cur, a.fails_, n.kind == NodeKind::If ? "if" : "with", n.pos, &t));
                        }
                        break;
                    case NodeKind::Range: range_step(k, t, n); break;
                    default: tasks.pop_back(); break;
                }
            }
            return cur;
        }

        void range_step(Task& k, const Tree& t, const Node& n) {
            switch (k.phase) {
                case 0:  // the first walk of the body
                    a.loops_.push_back({});
                    k.phase = 1;
                    begin(t, n.b, k.pi, k.c0);
                    return;
                case 1: {
                    Loop exits = std::move(a.loops_.back());
                    a.loops_.pop_back();
                    Context c1 = cur;
                    if (c1.is_error()) return finish(c1);
                    c1 = a.join_exits(t, c1, exits);
                    if (c1.is_error()) return finish(c1);
                    k.c1 = c1;
                    if (c1.state == State::Dead) {
                        k.phase = 3;
                        return;
                    }
                    // The second walk, which only checks.
                    k.before = a.escaped();
                    k.marks = a.recursion_marks();
                    a.loops_.push_back({});
                    k.phase = 2;
                    begin(t, n.b, kScratch, c1);
                    return;
                }
                case 2: {
                    Loop exits = std::move(a.loops_.back());
                    a.loops_.pop_back();
                    Context c2 = cur;
                    a.forget_since(k.before);
                    a.restore(k.marks);
                    if (c2.is_error()) {
                        // An error of the second walk is told as one of
                        // re-entry; one found in text is placed at the
                        // range's line. The failure is amended where it
                        // lives, so a copy that ended in it (and is met
                        // again) carries the prefix everywhere.
                        Failure& f = *c2.fail;
                        f.text.insert(0, "on range loop re-entry: ");
                        if (!f.tree || f.pos == kNoPos || f.line_only) place_at_line(f, t, n.pos);
                        return finish(c2);
                    }
                    Context j = merge_branches(k.c1, c2, a.fails_, "range", 0, nullptr);
                    if (j.is_error()) return finish(a.fail_at(t, n.pos, "on range loop re-entry: " + j.fail->text));
                    j = a.join_exits(t, j, exits);
                    if (j.is_error()) return finish(j);
                    k.c1 = j;
                    k.phase = 3;
                    return;
                }
                case 3:  // the else list, from the context before the range
                    k.phase = 4;
                    if (n.c == kNoNode) cur = k.c0;
                    else begin(t, n.c, k.pi, k.c0);
                    return;
                default: finish(merge_branches(k.c1, cur, a.fails_, "range", n.pos, &t)); return;
            }
        }
    };

    // A node without lists of its own: text, an action, break or continue.
    Context visit_leaf(const Tree& t, std::size_t pi, NodeId id, const Context& c) {
        const Node& n = t.at(id);
        switch (n.kind) {
            case NodeKind::Text: {
                std::string out;
                Context next = advance_text(c, n.text, out, fails_);
                NodePlan& p = plan(pi, id);
                p.rewritten = out != n.text;
                p.text = p.rewritten ? std::move(out) : std::string();
                return next;
            }
            case NodeKind::Action: return visit_action(t, pi, id, c);
            case NodeKind::Break:
            case NodeKind::Continue: {
                if (!loops_.empty() && c.state != State::Dead) {  // one not reached exits nothing
                    auto& l = loops_.back();
                    (n.kind == NodeKind::Break ? l.breaks : l.continues).push_back({c, id});
                }
                Context dead;
                dead.state = State::Dead;
                return dead;
            }
            default: return c;
        }
    }

    // Joins a range body's end with its breaks, then its continues. One
    // whose context does not join fails there; one reached in an error
    // context carries that failure on. Either way the failure is amended
    // in place, and one without a node of its own is placed at the line of
    // the break or continue.
    Context join_exits(const Tree& t, Context end, const Loop& exits) {
        auto join = [&](const std::vector<std::pair<Context, NodeId>>& at, const char* what) {
            for (auto& [bc, bid] : at) {
                if (end.is_error()) return;
                Pos pos = t.at(bid).pos;
                end = merge_branches(end, bc, fails_, "range", pos, &t);
                if (end.is_error()) {
                    Failure& f = *end.fail;
                    f.text.insert(0, what);
                    if (!f.tree || f.pos == kNoPos || f.line_only) place_at_line(f, t, pos);
                }
            }
        };
        join(exits.breaks, "at range loop break: ");
        if (reading_ == Reading::Sound || exits.continues.empty()) join(exits.continues, "at range loop continue: ");
        else join({exits.continues.back()}, "at range loop continue: ");
        return end;
    }

    Context visit_action(const Tree& t, std::size_t pi, NodeId id, const Context& c0) {
        const Node& n = t.at(id);
        const Node& pipe = t.at(n.a);
        NodePlan& p = plan(pi, id);
        auto cmds = t.kids(pipe);
        p.keep = static_cast<std::uint32_t>(cmds.size());
        p.chain.clear();
        if (c0.state == State::Dead) return c0;
        if (pipe.words_count > 0) return c0;  // a declaration prints nothing
        // html and urlquery only as the last command. This needs no context,
        // so it is checked even where an earlier failure left none: as in
        // the reference engine, its failure then takes the earlier one's place.
        for (std::size_t i = 0; i + 1 < cmds.size(); ++i) {
            auto pre = predefined(t, t.at(cmds[i]));
            if (!pre.empty())
                return fail_at(t, n.pos, "predefined escaper \"" + std::string(pre) +
                                             "\" disallowed in template");
        }
        if (c0.is_error()) return c0;
        Context c = value_start(c0);
        std::string problem;
        std::vector<Escaper> chain = chain_for(c, problem);
        if (!problem.empty()) return fail_at(t, n.pos, node_string(t, id) + " " + problem);
        std::string_view pre = cmds.empty() ? std::string_view() : predefined(t, t.at(cmds.back()));
        if (!pre.empty()) {
            bool html = pre == "html";
            Escaper own = html ? Escaper::FnHtml : Escaper::FnUrlquery;
            auto same = [&](Escaper e) {
                return html ? (e == Escaper::Text || e == Escaper::AttrValue || e == Escaper::Rcdata)
                            : (e == Escaper::UrlEscape || e == Escaper::UrlNormalize);
            };
            bool placed = false;
            for (auto& e : chain) {
                if (same(e)) {
                    e = own;
                    placed = true;
                    break;
                }
            }
            if (!placed) {
                if (html && !chain.empty() && chain.front() == Escaper::AttrUnquoted)
                    return fail_at(t, n.pos, "predefined escaper \"html\" disallowed in template");
                chain.insert(chain.begin(), own);
            }
            p.keep = static_cast<std::uint32_t>(cmds.size() - 1);
        }
        p.chain = std::move(chain);
        return after_value(c);
    }

    const TreeLookup& lookup_;
    const Reading reading_;
    std::string entry_;
    Failures fails_;
    std::vector<Plan> plans_;
    std::map<std::string, Context> done_;
    std::vector<std::string> done_order_;  // the keys of done_, oldest first
    struct Active {
        Context assumed;     // what a call of the template being walked returns
        bool recursed = false;
    };
    std::map<std::string, Active> active_;
    std::vector<NodePlan> scratch_;

    std::vector<Loop> loops_;
    std::size_t visits_ = 0;  // nodes walked so far
    static constexpr std::size_t kVisitsBeforeFailureWalksStop = 200000;
};

}  // namespace

// A template that fails in the sound reading and in the reference reading
// is refused by both engines; the error reported is the reference
// reading's, the first fault the reference engine names. One that fails
// only in the sound reading keeps its own error, and one that fails only
// in the reference reading is escaped as the sound reading plans it.
Analysis analyse(std::string_view entry, const TreeLookup& lookup) {
    Analysis sound = Analyser(lookup, Reading::Sound).run(entry);
    if (sound.error.empty()) return sound;
    Analysis reference = Analyser(lookup, Reading::Reference).run(entry);
    if (!reference.error.empty()) sound.error = std::move(reference.error);
    return sound;
}

}  // namespace tmpl::html

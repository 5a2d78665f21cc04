// tmpl/html/set.cpp: the HTML set — parsing through the core set, escaping
// each entry template once (analyse + compile every copy it reaches, under
// one lock), then lock-free execution through the published programs.
#include "tmpl/html/set.hpp"

#include "tmpl/html/analyse.hpp"
#include "tmpl/load.hpp"

namespace tmpl::html {

Set::Set(FuncMap funcs) : core_("", std::move(funcs)) {}

Set::~Set() = default;

std::string Set::load_files(const std::vector<std::string>& files) {
    if (files.empty()) return "html/template: no files named in call to ParseFiles";
    std::string err = tmpl::load_files(core_, files);
    // Runs even when err is set, so every name core_ holds by now has an entry for render to find.
    index_templates();
    return err;
}

std::string Set::add_text(std::string_view name, std::string_view text) {
    std::string err = core_.add_text(name, text);
    index_templates();
    return err;
}

// Adds entries only for new names; an existing Entry stays, along with any escape result already
// published in it.
void Set::index_templates() {
    for (auto& n : core_.names())
        if (!entries_.count(n)) entries_.emplace(n, std::make_unique<Entry>());
}

bool Set::defined(std::string_view name) const { return core_.lookup(name) != nullptr; }

const Program* Set::resolve(const void* ctx, std::string_view name) {
    const auto* x = static_cast<const Escaped*>(ctx);
    auto it = x->programs.find(name);   // no copy of the name per call
    return it == x->programs.end() ? nullptr : it->second;
}

// Double-checked: the acquire load pairs with the release store below, so a thread that sees the
// pointer also sees the filled Escaped. The second load can be relaxed because the mutex already
// orders it.
const Set::Escaped& Set::escaped_entry(std::string_view name, const Entry& e) const {
    if (const Escaped* done = e.escaped.load(std::memory_order_acquire)) return *done;
    std::lock_guard<std::mutex> lock(escape_mu_);
    if (const Escaped* done = e.escaped.load(std::memory_order_relaxed)) return *done;
    // A deque's emplace_back leaves references to earlier elements valid, so published pointers
    // survive later escapes.
    Escaped& x = escaped_.emplace_back();
    Analysis a = analyse(name, [this](std::string_view n) { return core_.lookup(n); });
    if (!a.error.empty()) {
        x.error = std::move(a.error);
    } else {
        Env env{&core_.functions(), &Set::resolve, &x};
        for (const Plan& p : a.plans) {
            // Copies are shared by name: if two entries both reach "card", the second reuses the
            // first's program.
            auto it = programs_.find(p.name);
            if (it == programs_.end())
                it = programs_.emplace(p.name, compile(*p.tree, &p, env)).first;
            x.programs.emplace(p.name, it->second.get());
        }
        x.program = x.programs.at(a.plans.front().name);
    }
    // Must come last, since readers use x without the lock from here on. A failure is published
    // too, so it is not analysed again.
    e.escaped.store(&x, std::memory_order_release);
    return x;
}

std::string Set::render(std::string_view name, const Value& data, std::string& out) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return "html/template: \"" + std::string(name) + "\" is undefined";
    const Escaped& x = escaped_entry(name, *it->second);
    if (!x.error.empty()) return x.error;
    // This Env carries the entry's own x, so resolve searches its programs even when a shared one
    // was compiled during another entry's escape.
    return render_program(*x.program, data, out, Env{&core_.functions(), &Set::resolve, &x});
}

}  // namespace tmpl::html

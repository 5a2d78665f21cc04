// The HTML template set: parsing through the core set, escaping on first use.
#include "gotemplate/html/template.hpp"

#include "gotemplate/html/escapers.hpp"
#include "gotemplate/html/utf8.hpp"
#include "gotemplate/load.hpp"

namespace gotemplate::html {

// core_ is declared before escaper_, so it is fully built by the time the escaper receives it;
// keep that member order.
Set::Set(FuncMap funcs) : core_("", std::move(funcs)), escaper_(core_) {}

Set::~Set() = default;

bool Set::ParseFiles(const std::vector<std::string>& files, std::string* err) {
    if (files.empty()) {
        *err = "html/template: no files named in call to ParseFiles";
        return false;
    }
    bool ok = gotemplate::parse_files(core_, files, err);
    // Runs even when parsing failed, so entries_ matches whatever templates the core set holds by
    // then.
    index_templates();
    return ok;
}

bool Set::Parse(std::string_view name, std::string_view text, std::string* err) {
    bool ok = core_.parse(name, text, err);
    index_templates();
    return ok;
}

void Set::index_templates() {
    // The escapers join the function table only after parsing, so that
    // templates cannot name them (as in Go).
    if (!escapers_added_) {
        for (const auto& [name, fn] : escaper_functions()) core_.add_function(name, fn);
        escapers_added_ = true;
    }
    for (const std::string& name : core_.names()) {
        auto& e = entries_[name];
        const Tree* t = core_.lookup(name);
        if (!e) e = std::make_unique<Entry>();
        // A name whose tree pointer is unchanged keeps its status, so parsing more text does not
        // reset it. Relaxed order is enough because no Execute may run yet.
        if (e->tree != t) {
            // A new or replaced definition: escape it afresh.
            e->tree = t;
            e->status.store(0, std::memory_order_relaxed);
            e->error.clear();
        }
    }
    escaper_.snapshot();
}

const Set::Entry* Set::escaped(const Entry& e) const {
    std::lock_guard<std::mutex> lock(escape_mu_);
    // Checked again under the lock: of several threads that saw 0 in Execute, the first escapes
    // and the rest find 1 or 2 here.
    if (e.status.load(std::memory_order_relaxed) == 0) {
        auto& m = const_cast<Entry&>(e);
        if (auto err = escaper_.escape_template(m.tree->name)) {
            m.error = std::move(*err);
            // The error text is stored before the release store, so a thread that loads 2 with
            // acquire can read it without the lock.
            m.status.store(2, std::memory_order_release);
        } else {
            m.status.store(1, std::memory_order_release);
        }
    }
    return &e;
}

std::optional<std::string> Set::Execute(std::string_view name, const Value& data,
                                        std::string& out) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return "html/template: " + go_quote(name) + " is undefined";
    const Entry& e = *it->second;
    int status = e.status.load(std::memory_order_acquire);
    // Only status 0 takes the lock; after escaped() returns, the reload gives 1 or 2.
    if (status == 0) {
        escaped(e);
        status = e.status.load(std::memory_order_acquire);
    }
    // An escaping failure returns before anything is appended to out.
    if (status == 2) return e.error;
    std::string err;
    if (!core_.execute(*e.tree, data, out, &err)) return err;
    return std::nullopt;
}

// Looks at names only: it triggers no escaping, and stays true for a template whose escaping
// failed.
bool Set::Defined(std::string_view name) const { return entries_.find(name) != entries_.end(); }

}  // namespace gotemplate::html

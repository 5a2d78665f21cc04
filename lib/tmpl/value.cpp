// Built-in type descriptors, generic JSON values, and walking values.
#include "tmpl/value.hpp"

#include <map>
#include <mutex>

namespace tmpl {



// Interned per (elem, go_name): the same pair gives the same descriptor for the rest of the
// program, and the lock lets several threads ask at once. The same elem under another name gets a
// descriptor of its own.
const TypeDesc* pointer_type(const TypeDesc* elem, std::string_view go_name) {
    static std::mutex mu;
    static std::map<std::pair<const TypeDesc*, std::string>, std::unique_ptr<TypeDesc>> table;
    static std::vector<std::unique_ptr<std::string>> names;
    std::lock_guard lock(mu);
    auto key = std::make_pair(elem, std::string(go_name));
    auto it = table.find(key);
    if (it != table.end()) return it->second.get();
    // TypeDesc::name is only a view, so the text needs an owner that lasts as long as the table.
    // Each string has its own heap allocation because growing a vector of plain strings would move
    // short ones, whose characters lie inside the object, and leave the views dangling.
    names.push_back(std::make_unique<std::string>(go_name));
    auto t = std::make_unique<TypeDesc>(TypeDesc{Kind::Pointer, *names.back(), {}, elem});
    return table.emplace(key, std::move(t)).first->second.get();
}

// ---- Generic JSON ----------------------------------------------------------

static Value iface_zero() {
    // The same value json_elem builds for a null: no type, with both the interface and the
    // nil-in-interface bits set.
    Value v;
    mark_iface(v);
    mark_nil_iface(v);
    return v;
}

namespace {

// The position of the first entry whose key is not below key.
std::size_t lower_position(const JsonObject::Entry* e, std::size_t n, std::string_view key) {
    // Entries before lo are below key, and those from lo + n on are not. With keys a, c, e and key
    // d: half = 1 finds c below d, so lo = 2 and n = 1; then e is not below d, n becomes 0 and the
    // result is 2. A key above all entries gives the original n.
    std::size_t lo = 0;
    while (n > 0) {
        std::size_t half = n / 2;
        if (std::string_view(e[lo + half].first) < key) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

}  // namespace

Json& JsonObject::operator[](std::string_view key) {
    // Inserting at the lower bound keeps the entries sorted and unique, which find relies on. An
    // insertion shifts later entries and may reallocate, so references, Entry pointers and Values
    // taken from this object earlier may dangle.
    std::size_t at = lower_position(entries_.data(), entries_.size(), key);
    if (at == entries_.size() || entries_[at].first != key)
        entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::string(key), Json{});
    return entries_[at].second;
}

const JsonObject::Entry* JsonObject::find(std::string_view key) const {
    std::size_t at = lower_position(entries_.data(), entries_.size(), key);
    if (at == entries_.size() || entries_[at].first != key) return nullptr;
    return &entries_[at];
}

const JsonObject::Entry* JsonObject::find_near(std::string_view key, std::uint32_t& hint) const {
    // The key is compared even when the hint is in range, so a stale hint costs only a binary
    // search. A miss leaves the hint as it was.
    if (hint < entries_.size() && entries_[hint].first == key) return &entries_[hint];
    const Entry* e = find(key);
    if (e) hint = static_cast<std::uint32_t>(e - entries_.data());
    return e;
}

const TypeDesc* json_object_type() {
    using M = JsonObject;
    static const MapOps ops{
        [](const void* m) -> std::size_t { return static_cast<const M*>(m)->size(); },
        [](const void* m, std::string_view k, Value& out) -> bool {
            const M::Entry* e = static_cast<const M*>(m)->find(k);
            // out stays untouched when the key is absent.
            if (!e) return false;
            out = json_elem(e->second);
            return true;
        },
        [](const void* m, void* ctx, bool (*fn)(void*, std::string_view, const Value&)) -> bool {
            // The Value handed to fn is a temporary, so fn must copy it to keep it past the call.
            for (auto& [k, v] : *static_cast<const M*>(m))
                if (!fn(ctx, k, json_elem(v))) return false;
            return true;
        },
        iface_zero(),
        [](const void* m, std::string_view k, std::atomic<std::uint32_t>& hint) -> Value {
            return json_member_near(*static_cast<const M*>(m), k, hint);
        }};
    static const TypeDesc t{Kind::Map, "map[string]interface {}", {}, nullptr, &ops};
    return &t;
}

const TypeDesc* json_array_type() {
    using V = std::vector<Json>;
    // Neither callback checks for a null list, and the index is not checked against the length.
    static const SliceOps ops{
        [](const void* l) -> std::size_t { return static_cast<const V*>(l)->size(); },
        [](const void* l, std::size_t i) -> Value { return json_elem((*static_cast<const V*>(l))[i]); }};
    static const TypeDesc t{Kind::Slice, "[]interface {}", {}, nullptr, nullptr, &ops};
    return &t;
}

// Unlike json_elem, this sets no interface bit, and a null becomes the invalid Value. Strings,
// arrays and objects point into j, which must outlive the result and stay unmodified.
Value make_json(const Json& j) {
    switch (j.t) {
        case Json::T::Null: return Value{};
        case Json::T::Bool: return make_bool(j.b);
        case Json::T::Int: return make_int64(j.i);
        case Json::T::Float: return make_float(j.d);
        case Json::T::String: return make_string(j.s);
        case Json::T::Array: return make_ref(json_array_type(), &j.a);
        case Json::T::Object: return make_ref(json_object_type(), &j.o);
    }
    return Value{};
}

// ---- Walking ---------------------------------------------------------------

bool map_each(const Value& m, void* ctx, bool (*fn)(void*, std::string_view, const Value&)) {
    // This and the helpers below go straight through the descriptor's tables without checking the
    // kind, so the caller must have tested type_kind() first.
    return m.type->map->each(m.p, ctx, fn);
}
std::size_t map_len(const Value& m) { return m.type->map->len(m.p); }
bool map_lookup(const Value& m, std::string_view key, Value& out) {
    return m.type->map->lookup(m.p, key, out);
}
std::size_t slice_len(const Value& s) { return s.type->slice->len(s.p); }
Value slice_at(const Value& s, std::size_t i) { return s.type->slice->at(s.p, i); }
std::size_t struct_field_count(const Value& s) { return s.type->fields.size(); }
std::string_view struct_field_name(const Value& s, std::size_t i) { return s.type->fields[i].name; }
Value struct_field(const Value& s, std::size_t i) { return s.type->fields[i].get(s.p); }

Value deref(const Value& v) {
    if (v.type_kind() != Kind::Pointer) return v;
    // Without this test a nil pointer would turn into a record at address null, which struct_field
    // would pass on to a getter.
    if (!v.p) return Value{};
    // A pointer Value already holds the record's address, so only the type changes. The interface
    // bit is not carried over.
    return make_ref(v.type->elem, v.p);
}

bool detail::truthy_of_aggregate(const Value& v) {
    switch (v.type_kind()) {
        // p addresses two adjacent doubles, real then imaginary; either being nonzero makes the
        // value true, so (0, 2) is true.
        case Kind::Complex: {
            auto* c = static_cast<const double*>(v.p);
            return c[0] != 0 || c[1] != 0;
        }
        case Kind::Map: return map_len(v) != 0;
        case Kind::Slice: return slice_len(v) != 0;
        default: return false;
    }
}

}  // namespace tmpl

// tmpl/value.hpp: the values that templates see.
//
// A Value is a small, trivially copyable view (24 bytes): a type descriptor
// and either an inline scalar or a pointer to C++ data that the caller keeps
// alive for the whole execution. Nothing is copied when a record, map, list or
// text is handed to the engine.
//
//   Go kind      Kind            payload                      Value::type->name
//   nil          Kind::Nil       (type == nullptr)            -
//   bool         Kind::Bool      b                            "bool"
//   int, int64   Kind::Int       i                            "int", "int64", "int32"
//   float64      Kind::Float     d                            "float64"
//   complex128   Kind::Complex   (re, im) at p                "complex128"
//   string       Kind::String    p (chars), n (length)        "string"
//   map          Kind::Map       p (the C++ map)              "map[string]interface {}" ...
//   slice        Kind::Slice     p (the C++ vector)           "[]interface {}" ...
//   struct       Kind::Struct    p (the C++ record)           "main.Pokemon" ...
//   pointer      Kind::Pointer   p (the record, or nullptr)   "*main.Pokemon"
//   func         Kind::Func      p (a const Function*)        "func(...)"
//
// A nil Value comes in two flavours, as Go's reflect values do: the invalid
// value (a missing map key, the result of a failed lookup), and a nil stored
// in an interface (a JSON null); Value::nil_iface tells them apart, because
// the executor's messages differ ("nil pointer evaluating interface {}.x").
// Value::iface says that the value was read from a slot of static type
// interface {} (an element of a generic map or list); Go names that static
// type in some errors ("can't evaluate field b in type interface {}").
//
// A Slice or Map value whose p is nullptr is Go's nil slice or map: no
// elements, printed as an empty one by %v, "T(nil)" by %#v, and "null" as
// JSON. The operations of vector_type, map_type and map_of_pointers_type
// take it; operations of one's own must too, where such values are made.
//
// Records are described once by a static table of fields (see RecordType and
// field<>() below); maps are std::map<std::string, T> (ascending key bytes,
// as Go ranges them); lists are std::vector<T>. Generic JSON data is Json.
//
// Escaper functions that walk data (JS value encoding) use type_kind(), the
// scalar accessors, and the map/slice/struct helpers: map_each, slice_len,
// slice_at, struct_field_count, struct_field.
//
// Errors: nothing here fails; a template function ends its call with an
// error through CallContext::fail, which the executor reports as Go does.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tmpl {

enum class Kind : std::uint8_t {
    Nil, Bool, Int, Float, Complex, String, Map, Slice, Struct, Pointer, Func
};

struct TypeDesc;
struct Function;

struct Value {
    const TypeDesc* type = nullptr;
    union {
        const void* p;
        std::int64_t i;
        double d;
        bool b;
    };
    // The third word: the string length (bits 0-31, strings up to 4 GiB),
    // whether the value was read from an interface {} slot (bit 32), and
    // whether it is a nil held in an interface (bit 40, type == nullptr).
    // One integer, written whole where values are made: a copy of a value
    // just made then reads the word as it was stored (narrower stores into
    // it, read back as one word, stall the copy: 15-20% of a small
    // template's render time in bench/template).
    std::uint64_t meta = 0;
    static constexpr std::uint64_t kIface = std::uint64_t(1) << 32;
    static constexpr std::uint64_t kNilIface = std::uint64_t(1) << 40;

    constexpr Value() : p(nullptr) {}

    std::uint32_t n() const { return static_cast<std::uint32_t>(meta); }
    bool iface() const { return (meta & kIface) != 0; }
    bool nil_iface() const { return (meta & kNilIface) != 0; }
    void set_iface(bool on) { meta = on ? meta | kIface : meta & ~kIface; }
    void set_nil_iface(bool on) { meta = on ? meta | kNilIface : meta & ~kNilIface; }

    Kind type_kind() const;
    bool holds_nil() const { return type == nullptr; }
    std::string_view str() const { return {static_cast<const char*>(p), n()}; }
};

// ---- Type descriptors ----------------------------------------------------

struct FieldDesc {
    std::string_view name;
    Value (*get)(const void* record);
};

struct MapOps {
    std::size_t (*len)(const void* map);
    // Sets out and returns true when key is present.
    bool (*lookup)(const void* map, std::string_view key, Value& out);
    // Calls fn for each entry in ascending key byte order until fn returns
    // false. Returns false when fn stopped it.
    bool (*each)(const void* map, void* ctx,
                 bool (*fn)(void* ctx, std::string_view key, const Value& v));
    Value zero;  // what a missing key reads as (the element type's zero)
    // Optional: lookup with a position remembered between calls (the
    // executor keeps one per field name of a template): maps of one shape
    // (a list of JSON objects with the same keys) then find a key at once.
    // hint is read as a guess and set to where key was found (relaxed: it
    // is only a guess, shared by the threads running one template). Returns
    // the element, or the invalid Value when key is absent (returned, not
    // stored through a reference, so that it is built where the caller
    // wants it).
    Value (*lookup_near)(const void* map, std::string_view key, std::atomic<std::uint32_t>& hint) = nullptr;
};

struct SliceOps {
    std::size_t (*len)(const void* list);
    Value (*at)(const void* list, std::size_t i);
};

struct TypeDesc {
    Kind kind;
    std::string_view name;      // Go's spelling of the type, for %T and errors
    // Struct: its fields in declaration order.
    std::span<const FieldDesc> fields = {};
    // Map, Slice, Pointer: element type (nullptr: interface {}).
    const TypeDesc* elem = nullptr;
    const MapOps* map = nullptr;
    const SliceOps* slice = nullptr;
    // Pointer: the record pointed to is described by elem; p may be nullptr.
};

inline Kind Value::type_kind() const { return type ? type->kind : Kind::Nil; }

inline void mark_iface(Value& v) { v.set_iface(true); }
inline void mark_nil_iface(Value& v) { v.set_nil_iface(true); }

// Built-in scalar types.
namespace detail {
inline constexpr TypeDesc kBool{Kind::Bool, "bool"};
inline constexpr TypeDesc kInt{Kind::Int, "int"};
inline constexpr TypeDesc kInt64{Kind::Int, "int64"};
inline constexpr TypeDesc kInt32{Kind::Int, "int32"};
inline constexpr TypeDesc kFloat64{Kind::Float, "float64"};
inline constexpr TypeDesc kComplex128{Kind::Complex, "complex128"};
inline constexpr TypeDesc kString{Kind::String, "string"};
}  // namespace detail
inline const TypeDesc* bool_type() { return &detail::kBool; }
inline const TypeDesc* int_type() { return &detail::kInt; }          // Go int: len, literals, range indexes
inline const TypeDesc* int64_type() { return &detail::kInt64; }      // data integers
inline const TypeDesc* int32_type() { return &detail::kInt32; }      // rune
inline const TypeDesc* float64_type() { return &detail::kFloat64; }
inline const TypeDesc* complex128_type() { return &detail::kComplex128; }
inline const TypeDesc* string_type() { return &detail::kString; }

// ---- Making values -------------------------------------------------------

inline Value make_nil() { return Value{}; }
inline Value make_bool(bool b) { Value v; v.type = bool_type(); v.b = b; return v; }
inline Value make_int(std::int64_t i, const TypeDesc* t = int_type()) {
    Value v; v.type = t; v.i = i; return v;
}
inline Value make_int64(std::int64_t i) { return make_int(i, int64_type()); }
inline Value make_float(double d) { Value v; v.type = float64_type(); v.d = d; return v; }
inline Value make_string(std::string_view s) {
    Value v; v.type = string_type(); v.p = s.data(); v.meta = static_cast<std::uint32_t>(s.size());
    return v;
}
inline Value make_ref(const TypeDesc* t, const void* p) { Value v; v.type = t; v.p = p; return v; }

// The customisation point for records: declare, next to the struct and in
// its namespace,
//     const tmpl::TypeDesc* template_type(const MyRecord*);
// returning a static RecordType (below). It is found by argument-dependent
// lookup.
template <class T> struct ValueOf;  // make_value's per-type rule

template <class T>
Value make_value(const T& x);

// A record's static description. Example:
//   inline const tmpl::TypeDesc* template_type(const SiteLink*) {
//       static const tmpl::FieldDesc f[] = {
//           tmpl::field<&SiteLink::Title>("Title"),
//           tmpl::field<&SiteLink::Link>("Link")};
//       static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.SiteLink", f};
//       return &t;
//   }
template <class M> struct member_traits;
template <class C, class F> struct member_traits<F C::*> { using cls = C; using type = F; };

template <auto Member>
constexpr FieldDesc field(std::string_view name) {
    using C = typename member_traits<decltype(Member)>::cls;
    return FieldDesc{name, [](const void* r) -> Value {
        return make_value(static_cast<const C*>(r)->*Member);
    }};
}

// Describes std::vector<T> and std::map<std::string, T>; the Go names are
// given by the caller once per type (e.g. "[]main.SiteLink").
template <class T>
const TypeDesc* vector_type(std::string_view go_name);
template <class T>
const TypeDesc* map_type(std::string_view go_name);
// std::map<std::string, T> whose elements Go sees as *T (map[string]*T):
// elements read as pointers, a missing key as a nil pointer. With
// T = std::optional<U>, an empty element reads as a nil *U.
template <class T>
const TypeDesc* map_of_pointers_type(std::string_view go_name, const TypeDesc* ptr_type);
// A pointer type to record type elem (e.g. "*main.Pokemon").
const TypeDesc* pointer_type(const TypeDesc* elem, std::string_view go_name);

// ---- Generic JSON data ---------------------------------------------------

struct Json;

// A JSON object's members in ascending key byte order (as Go ranges a
// map), one entry per key, held in one array: a lookup is a binary search,
// or one comparison when the position of the key is known (find_near).
//   Json j; j.t = Json::T::Object; j.o["k"].t = Json::T::Int;   // o[k] inserts
class JsonObject {
public:
    using Entry = std::pair<std::string, Json>;
    // Declared here and defined after Json, which is incomplete until then.
    JsonObject();
    JsonObject(const JsonObject&);
    JsonObject(JsonObject&&) noexcept;
    JsonObject& operator=(const JsonObject&);
    JsonObject& operator=(JsonObject&&) noexcept;
    ~JsonObject();
    // The member named key, inserted (a null) when absent.
    Json& operator[](std::string_view key);
    // The member's entry, or nullptr.
    const Entry* find(std::string_view key) const;
    // The same, first trying position hint; sets hint to the entry found.
    const Entry* find_near(std::string_view key, std::uint32_t& hint) const;
    std::size_t size() const;
    bool empty() const;
    const Entry* begin() const;
    const Entry* end() const;

private:
    std::vector<Entry> entries_;
};

// Decoded JSON as Go's encoding/json gives it with UseNumber and integers
// narrowed to int64 where they fit: map[string]interface {}, []interface {},
// string, bool, nil, int64, float64.
struct Json {
    enum class T : std::uint8_t { Null, Bool, Int, Float, String, Array, Object } t = T::Null;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
    std::vector<Json> a;
    JsonObject o;
};
inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline const JsonObject::Entry* JsonObject::begin() const { return entries_.data(); }
inline const JsonObject::Entry* JsonObject::end() const { return entries_.data() + entries_.size(); }
Value make_json(const Json& j);            // the value itself (nil for null)
const TypeDesc* json_object_type();        // "map[string]interface {}"
const TypeDesc* json_array_type();         // "[]interface {}"

// A member or element of generic JSON as a template reads it: a value of an
// interface {} slot (Value::iface; a null is a nil held in it).
inline Value json_elem(const Json& j) {
    Value v;
    std::uint64_t meta = Value::kIface;
    switch (j.t) {
        case Json::T::Null: meta |= Value::kNilIface; break;
        case Json::T::Bool: v.type = bool_type(); v.b = j.b; break;
        case Json::T::Int: v.type = int64_type(); v.i = j.i; break;
        case Json::T::Float: v.type = float64_type(); v.d = j.d; break;
        case Json::T::String:
            v.type = string_type();
            v.p = j.s.data();
            meta |= static_cast<std::uint32_t>(j.s.size());
            break;
        case Json::T::Array: v.type = json_array_type(); v.p = &j.a; break;
        case Json::T::Object: v.type = json_object_type(); v.p = &j.o; break;
    }
    v.meta = meta;
    return v;
}

// What json_object_type()'s lookup_near does, inline: the member named key
// (json_elem), trying position hint first and setting it to where key was
// found; the invalid Value when key is absent.
inline Value json_member_near(const JsonObject& o, std::string_view key, std::atomic<std::uint32_t>& hint) {
    std::uint32_t at = hint.load(std::memory_order_relaxed);
    const JsonObject::Entry* e = o.begin() + at;
    if (at >= o.size() || e->first.size() != key.size() || std::memcmp(e->first.data(), key.data(), key.size()) != 0) {
        e = o.find(key);
        if (!e) return Value{};
        hint.store(static_cast<std::uint32_t>(e - o.begin()), std::memory_order_relaxed);
    }
    return json_elem(e->second);
}

// ---- Walking values (for escapers and printing) --------------------------

// Maps: entries in ascending key order.
bool map_each(const Value& m, void* ctx,
              bool (*fn)(void* ctx, std::string_view key, const Value& v));
std::size_t map_len(const Value& m);
bool map_lookup(const Value& m, std::string_view key, Value& out);
std::size_t slice_len(const Value& s);
Value slice_at(const Value& s, std::size_t i);
std::size_t struct_field_count(const Value& s);
std::string_view struct_field_name(const Value& s, std::size_t i);
Value struct_field(const Value& s, std::size_t i);
// Pointer: the record pointed to (nil when the pointer is nil); others: v.
Value deref(const Value& v);
// Go's truth: false, 0, nil, empty string/map/slice are false.
// (Defined below: inline for scalars.)
inline bool truthy(const Value& v);
// Appends fmt's %v of v (Go's default format: "{a b}", "map[k:v]", "[1 2]",
// "<nil>").
void append_default(std::string& out, const Value& v);

namespace detail {
bool truthy_of_aggregate(const Value& v);  // Complex, Map, Slice
}  // namespace detail

inline bool truthy(const Value& v) {
    switch (v.type_kind()) {
        case Kind::Nil: return false;
        case Kind::Bool: return v.b;
        case Kind::Int: return v.i != 0;
        case Kind::Float: return v.d != 0;
        case Kind::String: return v.n() != 0;
        case Kind::Struct: return true;
        case Kind::Pointer:
        case Kind::Func: return v.p != nullptr;
        default: return detail::truthy_of_aggregate(v);
    }
}

// ---- Implementation of the templates above --------------------------------

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_strmap : std::false_type {};
template <class T, class C, class A>
struct is_strmap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
Value make_value(const T& x) {
    if constexpr (std::is_same_v<T, std::string>) return make_string(x);
    else if constexpr (std::is_same_v<T, bool>) return make_bool(x);
    else if constexpr (std::is_same_v<T, std::int64_t>) return make_int64(x);
    else if constexpr (std::is_same_v<T, int>) return make_int(x);
    else if constexpr (std::is_same_v<T, double>) return make_float(x);
    else if constexpr (std::is_same_v<T, Json>) return make_json(x);
    else if constexpr (std::is_same_v<T, Value>) return x;
    else return ValueOf<T>::get(x);  // vectors, maps, records
}

template <class T> struct ValueOf {
    static Value get(const T& x) { return make_ref(template_type(&x), &x); }
};

template <class T>
const TypeDesc* vector_type(std::string_view go_name) {
    static const SliceOps ops{
        [](const void* l) -> std::size_t {
            return l ? static_cast<const std::vector<T>*>(l)->size() : 0;  // nullptr: a nil slice
        },
        [](const void* l, std::size_t i) -> Value {
            return make_value((*static_cast<const std::vector<T>*>(l))[i]);
        }};
    static const TypeDesc t{Kind::Slice, go_name, {}, nullptr, nullptr, &ops};
    return &t;
}

namespace detail {
// The operations of a std::map<std::string, T> whose elements are read
// through Elem, a stateless callable: Value Elem{}(const T&). A nullptr map
// is a nil map.
template <class T, class Elem>
MapOps string_map_ops(Value zero) {
    using M = std::map<std::string, T>;
    return MapOps{
        [](const void* m) -> std::size_t { return m ? static_cast<const M*>(m)->size() : 0; },
        [](const void* m, std::string_view k, Value& out) -> bool {
            if (!m) return false;
            auto& mm = *static_cast<const M*>(m);
            // std::less<std::string> needs a std::string: one per thread,
            // reused, so that a lookup allocates nothing.
            thread_local std::string key;
            key.assign(k);
            auto it = mm.find(key);
            if (it == mm.end()) return false;
            out = Elem{}(it->second);
            return true;
        },
        [](const void* m, void* ctx, bool (*fn)(void*, std::string_view, const Value&)) -> bool {
            if (!m) return true;
            for (auto& [k, v] : *static_cast<const M*>(m))
                if (!fn(ctx, k, Elem{}(v))) return false;
            return true;
        },
        zero};
}

template <class T> struct ValueElem {
    Value operator()(const T& v) const { return make_value(v); }
};
// Elements seen as pointers of the type that map_of_pointers_type was
// first given for T; an empty std::optional is a nil pointer.
template <class T> struct PointerElem {
    static inline const TypeDesc* type = nullptr;
    Value operator()(const T& v) const { return make_ref(type, &v); }
};
template <class U> struct PointerElem<std::optional<U>> {
    static inline const TypeDesc* type = nullptr;
    Value operator()(const std::optional<U>& v) const { return make_ref(type, v ? &*v : nullptr); }
};
}  // namespace detail

template <class T>
const TypeDesc* map_type(std::string_view go_name) {
    static const MapOps ops = detail::string_map_ops<T, detail::ValueElem<T>>(
        [] { static const T zero{}; return make_value(zero); }());
    static const TypeDesc t{Kind::Map, go_name, {}, nullptr, &ops};
    return &t;
}

template <class T>
const TypeDesc* map_of_pointers_type(std::string_view go_name, const TypeDesc* ptr_type) {
    static const MapOps ops = [&] {
        detail::PointerElem<T>::type = ptr_type;
        return detail::string_map_ops<T, detail::PointerElem<T>>(make_ref(ptr_type, nullptr));
    }();
    static const TypeDesc t{Kind::Map, go_name, {}, ptr_type, &ops};
    return &t;
}

// A field whose value is referred to through a descriptor given by TypeFn
// (for vectors and maps, whose Go names the record's author gives):
//   tmpl::field_ref<&PageData::NavigationLinks, &links_type>("NavigationLinks")
template <auto Member, auto TypeFn>
constexpr FieldDesc field_ref(std::string_view name) {
    using C = typename member_traits<decltype(Member)>::cls;
    return FieldDesc{name, [](const void* r) -> Value {
        return make_ref(TypeFn(), &(static_cast<const C*>(r)->*Member));
    }};
}

// ---- Functions -----------------------------------------------------------

struct ExecState;  // the executor's own state

// What a function sees of the execution that calls it.
struct CallContext {
    ExecState* state = nullptr;
    // Copies s into storage that lives until the execution ends; the view
    // may be returned inside a Value.
    std::string_view keep(std::string_view s);
    // A cleared scratch string to build a result in; pass it to keep().
    std::string& scratch();
    // Ends the call with an error; the executor reports it as Go does
    // ("error calling NAME: TEXT").
    [[noreturn]] void fail(std::string text);
};

// A function of the function table. Arguments are checked against params
// as Go checks a function's parameter types (nullptr: interface {}, any
// value; int64_type(): an integer value of type int64 or an untyped integer
// constant, ...); a mismatch is an execution error with Go's text.
struct Function {
    std::vector<const TypeDesc*> params;
    bool variadic = false;   // the last entry of params repeats (...T)
    Value (*call)(const Function& self, std::span<const Value> args, CallContext& cx) = nullptr;
    // Optional fast path: when the function is the last command of an
    // action that only prints, the executor calls emit instead of call and
    // the function appends its printed result to out itself.
    void (*emit)(const Function& self, std::span<const Value> args, CallContext& cx,
                 std::string& out) = nullptr;
    const void* data = nullptr;  // for the implementation's own use
};

}  // namespace tmpl

// tmpl/function.hpp: a template function made from a plain C++ function.
//
//   std::int64_t NextPage(std::int64_t n) { return n + 10; }
//   funcs["NextPage"] = tmpl::make_function<NextPage>();
//
// The parameter types, their number and whether the last one repeats are
// read from the C++ signature; the executor then checks each call's
// arguments as Go checks a function's parameters, with Go's error texts.
//
//   C++ parameter               the template passes
//   std::int64_t                an int64 (or an untyped integer constant)
//   double                      a float64
//   bool                        a bool
//   std::string_view            a string (valid for the call)
//   tmpl::Value                 any value (interface {})
//   std::span<const Value>      last only: any number of values (...interface {})
//
// A leading `tmpl::CallContext&` parameter is not a template argument: it
// gives the call its context, to keep text past the call or to fail with
// cx.fail("why") (an execution error "error calling NAME: why").
//
// Results: std::int64_t, double, bool, std::string or std::string_view
// (copied for the rest of the execution), or a tmpl::Value as it is.
//
// Errors: a mismatch of the signature is a compile-time error here; a call's
// failure is the executor's error, as above.
#pragma once

#include "tmpl/value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tmpl {

namespace detail {

// How a value of one C++ parameter type is taken from a template argument.
template <class T>
struct Argument {
    static_assert(sizeof(T) == 0,
                  "a template function's parameter is std::int64_t, double, bool, std::string_view, "
                  "tmpl::Value or, last, std::span<const tmpl::Value>");
};
template <>
struct Argument<std::int64_t> {
    static const TypeDesc* type() { return int64_type(); }
    static std::int64_t take(std::span<const Value> args, std::size_t at) { return args[at].i; }
};
template <>
struct Argument<double> {
    static const TypeDesc* type() { return float64_type(); }
    static double take(std::span<const Value> args, std::size_t at) { return args[at].d; }
};
template <>
struct Argument<bool> {
    static const TypeDesc* type() { return bool_type(); }
    static bool take(std::span<const Value> args, std::size_t at) { return args[at].b; }
};
template <>
struct Argument<std::string_view> {
    static const TypeDesc* type() { return string_type(); }
    static std::string_view take(std::span<const Value> args, std::size_t at) { return args[at].str(); }
};
template <>
struct Argument<Value> {
    static const TypeDesc* type() { return nullptr; }
    static Value take(std::span<const Value> args, std::size_t at) { return args[at]; }
};
template <>
struct Argument<std::span<const Value>> {
    static const TypeDesc* type() { return nullptr; }  // the repeated entry
    static std::span<const Value> take(std::span<const Value> args, std::size_t at) { return args.subspan(at); }
};

template <class R>
Value result_value(R&& r, CallContext& cx) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, std::int64_t>) return make_int64(r);
    else if constexpr (std::is_same_v<T, double>) return make_float(r);
    else if constexpr (std::is_same_v<T, bool>) return make_bool(r);
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
        return make_string(cx.keep(r));
    else if constexpr (std::is_same_v<T, Value>) return r;
    else
        static_assert(sizeof(T) == 0,
                      "a template function returns std::int64_t, double, bool, std::string, "
                      "std::string_view or tmpl::Value");
}

template <class... A>
constexpr bool last_repeats() {
    if constexpr (sizeof...(A) == 0) return false;
    else return std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, std::span<const Value>>;
}

// The signature split into what the template passes (Args) and whether a
// CallContext& comes first.
template <bool WithContext, class R, class... Args>
struct Shape {
    using Types = std::tuple<std::remove_cvref_t<Args>...>;
    using Result = R;
    static constexpr bool kWithContext = WithContext;
    static constexpr std::size_t kCount = sizeof...(Args);
    static constexpr bool kVariadic = last_repeats<std::remove_cvref_t<Args>...>();
    static_assert((std::size_t{0} + ... + std::is_same_v<std::remove_cvref_t<Args>, std::span<const Value>>) ==
                      (kVariadic ? 1 : 0),
                  "std::span<const tmpl::Value> is the last parameter only");
};

template <class R, class... A>
struct ShapeOf : Shape<false, R, A...> {};
template <class R, class... A>
struct ShapeOf<R, CallContext&, A...> : Shape<true, R, A...> {};

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> : ShapeOf<R, A...> {};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : ShapeOf<R, A...> {};

template <auto F, class S, std::size_t... I>
Value call_with(std::span<const Value> args, CallContext& cx, std::index_sequence<I...>) {
    static_assert(!std::is_void_v<typename S::Result>, "a template function returns a value");
    if constexpr (S::kWithContext)
        return result_value(F(cx, Argument<std::tuple_element_t<I, typename S::Types>>::take(args, I)...), cx);
    else
        return result_value(F(Argument<std::tuple_element_t<I, typename S::Types>>::take(args, I)...), cx);
}

}  // namespace detail

// The Function for F, a function (not a lambda object) of the form above.
template <auto F>
Function make_function() {
    using S = detail::Signature<decltype(F)>;
    using Seq = std::make_index_sequence<S::kCount>;
    Function f;
    f.params = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<const TypeDesc*>{detail::Argument<std::tuple_element_t<I, typename S::Types>>::type()...};
    }(Seq{});
    f.variadic = S::kVariadic;
    f.call = [](const Function&, std::span<const Value> args, CallContext& cx) -> Value {
        return detail::call_with<F, S>(args, cx, Seq{});
    };
    return f;
}

}  // namespace tmpl

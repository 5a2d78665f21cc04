// tmpl/out_tail.cpp: the one length update OutTail needs that std::string
// does not offer before C++23's resize_and_overwrite: libstdc++'s own
// private length setter, reached through an explicit instantiation (which
// may name private members) that defines a friend function calling it.
#include "tmpl/out_tail.hpp"

#if !defined(__GLIBCXX__) || !_GLIBCXX_USE_CXX11_ABI
#error "OutTail sets std::string's length through libstdc++ (C++11 ABI); give it resize_and_overwrite elsewhere"
#endif

namespace tmpl::detail {
namespace {

using SetLength = void (std::string::*)(std::string::size_type);

void call_length_setter(std::string& s, std::size_t n);

template <SetLength M>
struct LengthSetter {
    friend void call_length_setter(std::string& s, std::size_t n) { (s.*M)(n); }
};
template struct LengthSetter<&std::string::_M_set_length>;

}  // namespace

void set_string_length(std::string& s, std::size_t n) noexcept { call_length_setter(s, n); }

}  // namespace tmpl::detail

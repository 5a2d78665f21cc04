// tmpl/out_tail.cpp: the one length update OutTail needs: a string's
// length set to n (n <= capacity) with the bytes already written at data()
// kept and nothing filled. That is resize_and_overwrite of C++23, so this
// file alone is compiled as C++23 (lib/tmpl/CMakeLists.txt); the string's
// layout is the same in both modes.
#include "tmpl/out_tail.hpp"

#if !defined(__cpp_lib_string_resize_and_overwrite)
#error "OutTail needs std::string::resize_and_overwrite (C++23); compile out_tail.cpp as C++23"
#endif

namespace tmpl::detail {

void set_string_length(std::string& s, std::size_t n) noexcept {
    // n never exceeds the capacity (OutTail's rule), so nothing is
    // allocated or copied; saying so lets the compiler drop that path.
    if (n > s.capacity()) __builtin_unreachable();
    s.resize_and_overwrite(n, [](char*, std::size_t k) noexcept { return k; });
}

}  // namespace tmpl::detail

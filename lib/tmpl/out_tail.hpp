// tmpl/out_tail.hpp: appending to a std::string through a plain pointer.
// std::string's append checks the capacity and calls memcpy for every
// piece (some 45 instructions for a piece of a few bytes), and an escaper
// writes several pieces per value. An OutTail reserves room at the end of
// the string once, takes the writer's bytes through a pointer (whole 8- or
// 16-byte stores included, as long as they stay inside the room asked
// for), and sets the string's length once, when it goes out of scope.
//
//   {
//       tmpl::OutTail t(out, s.size() + 2);   // room for what follows
//       t.put('"');
//       t.put(s);
//       t.room(8);                           // more room where unsure
//       t.put('"');
//   }                                        // out's length set here
//
// Between the OutTail's making and its end nothing else may touch the
// string (its bytes past the length are the OutTail's).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tmpl {

namespace detail {
// Sets s's length to n (n <= capacity), keeping the bytes written at
// s.data() before n, without the fill of resize (out_tail.cpp:
// resize_and_overwrite).
void set_string_length(std::string& s, std::size_t n) noexcept;
}  // namespace detail

class OutTail {
public:
    OutTail(std::string& s, std::size_t room) : s_(s) {
        const std::size_t len = s.size();
        if (s.capacity() - len < room) reserve_for(room);  // out of line: the rare case
        p_ = s.data() + len;
        end_ = s.data() + s.capacity();
    }
    ~OutTail() { detail::set_string_length(s_, static_cast<std::size_t>(p_ - s_.data())); }
    OutTail(const OutTail&) = delete;
    OutTail& operator=(const OutTail&) = delete;

    // Where the next byte goes; advance(k) keeps the k bytes written there.
    char* at() const { return p_; }
    void advance(std::size_t k) { p_ += k; }
    // At least k bytes of room from at() on.
    void room(std::size_t k) {
        if (static_cast<std::size_t>(end_ - p_) < k) grow(k);
    }
    void put(char c) { *p_++ = c; }
    void put(std::string_view v) {
        std::memcpy(p_, v.data(), v.size());
        p_ += v.size();
    }

private:
    [[gnu::noinline]] void reserve_for(std::size_t room) { s_.reserve(s_.size() + room); }
    [[gnu::noinline]] void grow(std::size_t k) {
        const std::size_t len = static_cast<std::size_t>(p_ - s_.data());
        detail::set_string_length(s_, len);  // reserve keeps the bytes up to the length
        s_.reserve(len + k);
        p_ = s_.data() + len;
        end_ = s_.data() + s_.capacity();
    }

    std::string& s_;
    char* p_;
    char* end_;
};

}  // namespace tmpl

// tmpl/out_tail.hpp: appending to a std::string through a plain pointer.
// std::string's append checks the capacity and calls memcpy for every
// piece, and an escaper writes several pieces per value. An OutTail opens
// room at the end of the string once (the string grows by that much, the
// new bytes zeroed), takes the writer's bytes through a pointer (whole 8-
// or 16-byte stores included, as long as they stay inside the room asked
// for), and cuts the string back to what was written when it goes out of
// scope.
//
//   {
//       tmpl::OutTail t(out, s.size() + 2);   // room for what follows
//       t.put('"');
//       t.put(s);
//       t.room(8);                           // more room where unsure
//       t.put('"');
//   }                                        // out ends after the quote
//
// Between the OutTail's making and its end nothing else may touch the
// string (its bytes past the written ones are the OutTail's).
//
// open_room and close_room do the same for one write:
//   char* d = tmpl::open_room(out, 20);
//   tmpl::close_room(out, std::to_chars(d, d + 20, 42).ptr);
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tmpl {

// Grows s by k bytes and returns where they start.
inline char* open_room(std::string& s, std::size_t k) {
    const std::size_t len = s.size();
    s.resize(len + k);
    return s.data() + len;
}

// Cuts s back to end, a pointer into the room open_room gave.
inline void close_room(std::string& s, const char* end) {
    s.resize(static_cast<std::size_t>(end - s.data()));
}

class OutTail {
public:
    OutTail(std::string& s, std::size_t room) : s_(s) {
        p_ = open_room(s, room);
        end_ = s.data() + s.size();
    }
    ~OutTail() { close_room(s_, p_); }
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
    void grow(std::size_t k) {
        const std::size_t len = static_cast<std::size_t>(p_ - s_.data());
        s_.resize(len + k);  // keeps the bytes written so far
        p_ = s_.data() + len;
        end_ = s_.data() + s_.size();
    }

    std::string& s_;
    char* p_;
    char* end_;
};

}  // namespace tmpl

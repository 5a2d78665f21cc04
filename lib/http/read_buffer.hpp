// The connection's read buffers and where their memory comes from.
//
//   ReadBuffer buf;                  // a beast::flat_buffer in all but its allocator
//   auto space = buf.prepare(900 * 1024);   // a mapping of its own
//   ...
//   buf.clear(); buf.shrink_to_fit();       // unmapped: back to the system now
//
// A block of kMapFrom bytes or more is a private anonymous mapping of its
// own (mmap), and goes back to the system whole the moment the buffer lets it
// go (munmap); a smaller block comes from the heap (operator new). So a burst
// of connections holding large heads or bodies leaves nothing resident behind
// it, whatever glibc's malloc does with the rest of the process: its own
// mmap threshold is left alone, since one set for the whole process also
// mapped every large block of the HTTPS client's decoded answers and cost
// "/pagination" its scaling on many cores.
//
// Errors: allocate throws std::bad_alloc when the block cannot be had, as
// std::allocator does.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <new>
#include <type_traits>

namespace httpserver {

// Blocks of this many bytes or more are mappings of their own.
inline constexpr std::size_t kMapFrom = 64 * 1024;

// A mapping of `bytes` (at least kMapFrom) read-write, or std::bad_alloc;
// and its end.
void* map_block(std::size_t bytes);
void unmap_block(void* p, std::size_t bytes) noexcept;

template <class T>
struct MappingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    MappingAllocator() = default;
    template <class U>
    MappingAllocator(const MappingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMapFrom) return static_cast<T*>(map_block(bytes));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    }

    // `n` is what allocate was given for `p`, as the standard requires.
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMapFrom) unmap_block(p, bytes);
        else ::operator delete(p, bytes, std::align_val_t{alignof(T)});
    }

    template <class U>
    bool operator==(const MappingAllocator<U>&) const noexcept { return true; }
};

using ReadBuffer = boost::beast::basic_flat_buffer<MappingAllocator<char>>;

}  // namespace httpserver

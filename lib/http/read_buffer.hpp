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
// "/pagination" its scaling on many cores. Paired, alternating runs on 15
// CPUs (QV_BENCH_PAGINATION_ONLY=1 bench/site/run.sh, Release, load average
// 4 to 10): with mallopt(M_MMAP_THRESHOLD, 64 KiB) 308 and 335 pages/s at 1
// client, 619 and 576 at 64 (1.7x to 2.0x); with glibc's own threshold 670
// and 626 at 1, 2,911 and 2,934 at 64 (4.3x to 4.7x); with these buffers
// and no mallopt, 644 and 614 at 1, 2,935 and 2,887 at 64 (4.6x, 4.7x), no
// error at 256. RSS after bursts of 50,
// 255 and 300 connections with 0.9 MB heads (bench/reliability/run.sh burst):
// 1.21x, 1.04x and 1.08x of before with these buffers, as with the process-wide
// threshold; 2.5x, 1.3x to 1.5x and 1.2x to 1.3x with plain heap buffers.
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
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "operator new's alignment is enough");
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
        return static_cast<T*>(::operator new(bytes));
    }

    // `n` is what allocate was given for `p`, as the standard requires.
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMapFrom) unmap_block(p, bytes);
        else ::operator delete(p);
    }

    template <class U>
    bool operator==(const MappingAllocator<U>&) const noexcept { return true; }
};

using ReadBuffer = boost::beast::basic_flat_buffer<MappingAllocator<char>>;

}  // namespace httpserver

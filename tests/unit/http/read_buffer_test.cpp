// Where the connection's read buffers get their memory: large blocks are
// mappings of their own, gone from the address space once let go.
#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using httpserver::kMapFrom;
using httpserver::MappingAllocator;
using httpserver::ReadBuffer;

// Whether every page of [p, p + n) is mapped in this process.
bool mapped(const void* p, std::size_t n) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(p) + n;
    std::vector<unsigned char> vec((end - start + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(start), end - start, vec.data()) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

TEST(ReadBuffer, BlocksFromTheThresholdUpAreUnmappedWhenFreed) {
    MappingAllocator<char> a;
    for (std::size_t n : {std::size_t{1}, kMapFrom - 1, kMapFrom, kMapFrom + 1, std::size_t{3} << 20}) {
        SCOPED_TRACE(n);
        char* p = a.allocate(n);
        std::memset(p, 'x', n);
        EXPECT_EQ(p[n - 1], 'x');
        const bool own = n >= kMapFrom;
        if (own) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % ::sysconf(_SC_PAGESIZE), 0u);
        }
        a.deallocate(p, n);
        if (own) {
            EXPECT_FALSE(mapped(p, n));
        }
    }
    EXPECT_THROW((void)a.allocate(static_cast<std::size_t>(-1)), std::bad_alloc);
}

// The connection's sequence: a large head read into one buffer, the rest
// moved to the other, the two swapped, and each shrunk once empty.
TEST(ReadBuffer, ALargeHeadsBlockGoesBackWhenItsBufferIsShrunk) {
    ReadBuffer buf, more;
    auto space = buf.prepare(900 * 1024);
    std::memset(space.data(), 'h', space.size());
    buf.commit(space.size());
    const void* head = buf.data().data();
    const std::size_t cap = buf.capacity();
    ASSERT_TRUE(mapped(head, cap));

    more.commit(boost::asio::buffer_copy(more.prepare(10), boost::asio::buffer("next start", 10)));
    std::swap(buf, more);
    EXPECT_EQ(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), "next start");
    EXPECT_EQ(more.data().data(), head);
    more.clear();
    more.shrink_to_fit();
    EXPECT_FALSE(mapped(head, cap));
}

}  // namespace

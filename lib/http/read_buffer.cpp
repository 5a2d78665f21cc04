// The mappings behind the connection's large read buffers.
#include "http/read_buffer.hpp"

#include <sys/mman.h>

namespace httpserver {

void* map_block(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void unmap_block(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

}  // namespace httpserver

/*
 * Gets page-aligned buffers from posix_memalign, which free can release.
 */
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

char* page_aligned_alloc(std::size_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    void* buffer = nullptr;
    // Should sysconf fail with -1, 4096 is used: the alignment must be a power of two.
    if (posix_memalign(&buffer, page > 0 ? static_cast<std::size_t>(page) : 4096, size) != 0)
        return nullptr;
    // posix_memalign leaves the contents undefined.
    std::memset(buffer, 0, size);
    return static_cast<char*>(buffer);
}

char* receive_buffer_alloc(std::size_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    void* buffer = nullptr;
    if (posix_memalign(&buffer, page > 0 ? static_cast<std::size_t>(page) : 4096, size) != 0)
        return nullptr;
    return static_cast<char*>(buffer);
}

void page_aligned_free(char* buffer)
{
    std::free(buffer);
}

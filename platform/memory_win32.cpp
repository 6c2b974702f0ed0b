/*
 * Both kinds of buffer come from VirtualAlloc, and one VirtualFree returns either.
 */
#include "platform/memory.h"

#include <windows.h>

// VirtualAlloc hands out whole pages, already zeroed.
char* page_aligned_alloc(std::size_t size)
{
    return static_cast<char*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

char* receive_buffer_alloc(std::size_t size)
{
    return page_aligned_alloc(size);
}

void page_aligned_free(char* buffer)
{
    // MEM_RELEASE demands size 0 and gives back the whole reservation.
    if (buffer != nullptr)
        VirtualFree(buffer, 0, MEM_RELEASE);
}

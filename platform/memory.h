// Memory for the transfer buffer.
#pragma once

#include <cstddef>

// size bytes, zero-filled, starting on a page boundary: the kernel copies
// into and out of an aligned buffer measurably faster. nullptr on failure.
char* page_aligned_alloc(std::size_t size);
// The same, not filled, for a buffer that is only received into: pages that
// a receive which discards in the kernel never writes take no memory. Freed
// with page_aligned_free.
char* receive_buffer_alloc(std::size_t size);
void page_aligned_free(char* buffer);

// Memory for the transfer buffer.
#pragma once

#include <cstddef>

// size bytes, zero-filled, starting on a page boundary: the kernel copies
// into and out of an aligned buffer measurably faster. nullptr on failure.
char* page_aligned_alloc(std::size_t size);
void page_aligned_free(char* buffer);

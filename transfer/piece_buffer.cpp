/*
 * Allocates and frees the page-aligned buffer of settings.piece_bytes; a failed allocation prints
 * an error and ends the process, so callers get no null.
 */
#include "transfer/piece_buffer.h"

#include "app/settings.h"
#include "platform/console.h"
#include "platform/memory.h"

#include <cstdlib>

char* piece_buffer_allocate()
{
    char* buffer = page_aligned_alloc(static_cast<std::size_t>(settings.piece_bytes));
    if (buffer == nullptr) {
        console_print("ERROR: Failed to allocate a buffer of %d bytes.\n", settings.piece_bytes);
        std::exit(-1);
    }
    return buffer;
}

void piece_buffer_free(char* buffer)
{
    page_aligned_free(buffer);
}

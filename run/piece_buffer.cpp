#include "run/piece_buffer.h"

#include "app/settings.h"
#include "meter/report.h"
#include "platform/memory.h"
#include "run/failure.h"

char* piece_buffer_allocate()
{
    char* buffer = page_aligned_alloc(static_cast<std::size_t>(settings.piece_bytes));
    if (buffer == nullptr)
        exit_on_error("allocate", NO_ERROR_CODE, "ERROR: Failed to allocate a buffer of %d bytes.\n",
                      settings.piece_bytes);
    return buffer;
}

void piece_buffer_free(char* buffer)
{
    page_aligned_free(buffer);
}

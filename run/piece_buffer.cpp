/*
 * Gets and frees a run's page-aligned buffer; *failure is written only when nullptr is returned,
 * so test the pointer before reading it.
 */
#include "run/piece_buffer.h"

#include "meter/report.h"
#include "platform/memory.h"

char* piece_buffer_allocate(int piece_bytes, RunOutcome* failure)
{
    char* buffer = page_aligned_alloc(static_cast<std::size_t>(piece_bytes));
    if (buffer == nullptr)
        *failure = run_failed("allocate", NO_ERROR_CODE,
                              "ERROR: Failed to allocate a buffer of %d bytes.\n", piece_bytes);
    return buffer;
}

void piece_buffer_free(char* buffer)
{
    page_aligned_free(buffer);
}

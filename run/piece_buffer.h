// The one buffer a run of one connection sends from or receives into.
#pragma once

#include "run/failure.h"

// Allocated once per run, piece_bytes long, zero-filled and page-aligned;
// nullptr, with the allocation's error line in *failure, when memory ran out.
char* piece_buffer_allocate(int piece_bytes, RunOutcome* failure);
void piece_buffer_free(char* buffer);

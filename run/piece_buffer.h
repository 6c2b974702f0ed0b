// The one buffer a run sends from or receives into, settings.piece_bytes long.
#pragma once

// Allocated once per run, zero-filled and page-aligned. A failure is fatal:
// its line, then exit status -1.
char* piece_buffer_allocate();
void piece_buffer_free(char* buffer);

#pragma once

// Both modes move data in pieces of this many bytes.
const int CHUNK_SIZE = 1024;

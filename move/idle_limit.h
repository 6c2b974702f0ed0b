// How long a connection may go without moving a byte before either end gives
// it up.
#pragma once

#include <cstdint>

// Far longer than any stall of a real measurement; short enough that a silent
// client cannot hold the server, nor a server that stopped reading the client,
// for good (ms).
const std::uint32_t IDLE_LIMIT_MS = 60000;

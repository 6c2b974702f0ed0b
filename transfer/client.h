// Client mode: the sending end of a measurement.
#pragma once

#include <cstdint>

// Bytes that megabytes (at least 0) asks the client to send.
std::uint64_t client_byte_budget(std::int32_t megabytes);

// Connects to settings.remote_host on settings.tcp_port, sends the budget (or,
// with settings.seconds above 0, for that many seconds) in pieces of at most
// settings.piece_bytes, closes and prints the summary. A fatal socket
// error ends the process with status -1.
void run_client();

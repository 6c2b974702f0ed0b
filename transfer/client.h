// Client mode: the sending end of a measurement.
#pragma once

#include <cstdint>

// Bytes that megabytes (at least 0) asks the client to send.
std::uint64_t client_byte_budget(std::int32_t megabytes);

// Connects to settings.remote_host on settings.tcp_port, sends the budget in
// pieces of at most 1024 bytes, closes and prints the summary. A fatal socket
// error ends the process with status -1.
void run_client();

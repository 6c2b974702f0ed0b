// Client mode with many streams at once (-N above 1).
#pragma once

#include "platform/net.h"

// With the pool started (pool_start(true): the live line waits for the line
// that says all are connected), runs settings.connections streams to
// address, the first connected on sock, the others connected here, each
// sending (or with settings.reverse receiving) on a thread of its own from
// the moment it is connected; -m is split among them to the byte, and with
// -t each sends for that long. Reports the sum as one live line and the run
// as one summary, timed from the first stream's start to the last close.
// Returns when every stream has ended; any failure is fatal.
void run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text);

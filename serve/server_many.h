// Server mode with many connections at once (-N above 1).
#pragma once

#include "serve/opening.h"
#include "flows/pool.h"


// Listens as the server does and serves up to settings.connections clients
// at once, each on a thread of its own, and refuses with a reset, at once,
// any that comes while all are in use. Never returns.
[[noreturn]] void run_server_pool();

// Serves, on the calling thread, a connection whose hello asks for both
// ways: receiving (in the pool, the flow from the client) and a sending
// flow beside it, each with its summary (under its client's name where
// peer_named); closing, when given, is called right before the socket is
// closed. Returns when both are reported; false at once, with its error line
// and nothing else done, when there was no memory for the sending flow.
bool serve_both_ways(Flow* receiving, const Opening& opening, bool peer_named,
                     void (*closing)());

// The same for the server of one client at a time, which starts the pool and
// its sampler for its first such client; the socket is closed on return.
void serve_both_ways_alone(NetSocket sock, int number, const char* peer, const Opening& opening);

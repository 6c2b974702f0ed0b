// Server mode with many connections at once (-N above 1).
#pragma once


// Listens as the server does and serves up to settings.connections clients
// at once, each on a thread of its own, and refuses with a reset, at once,
// any that comes while all are in use. Never returns.
[[noreturn]] void run_server_pool();

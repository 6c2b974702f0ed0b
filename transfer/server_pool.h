// Server mode with many connections at once (-N above 1).
#pragma once

#include "transfer/listeners.h"

// Serves up to settings.connections clients at once from the listeners,
// each on a thread of its own, and refuses with a reset, at once, any that
// comes while all are in use. Never returns.
[[noreturn]] void run_server_pool(const Listeners& listeners);

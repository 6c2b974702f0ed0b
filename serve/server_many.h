// Server mode with many connections at once (-N above 1).
#pragma once

#include "run/config.h"
#include "run/failure.h"
#include "serve/admission.h"

// Listens as the server does and serves up to config's connections clients
// at once, each on a thread of its own, and refuses with a reset, at once,
// any that comes while all are in use. Returns only when a fatal error
// (the pool, a listener, the sampler) ends the server, with its line.
RunOutcome run_server_pool(const RunConfig& config, const ServerLimits& limits);

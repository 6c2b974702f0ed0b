// Server mode: the end that listens, and receives (or, with -R, sends).
#pragma once

#include "run/config.h"
#include "run/failure.h"

// Listens on config's port on every local IPv4 address, and on every IPv6
// one where the system allows (with -6, IPv6 alone), and serves one client
// at a time from either (with -N, that many at once), counting and
// discarding what it sends (with -R, sending it the amount or for the
// time), forever.
// Returns only when a fatal error ends the server, with its line.
RunOutcome run_server(const RunConfig& config);

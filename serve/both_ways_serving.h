// A server's connection both ways (-d): its receiving flow and a sending one
// beside it in the pool, for the server of many and of one alike.
#pragma once

#include "flows/flow.h"
#include "run/failure.h"
#include "serve/admission.h"
#include "serve/opening.h"
#include "serve/serving.h"

// Starts the thread that samples the pool for the live line, forever;
// false when it could not start.
bool server_sampler_start();

// Serves, on the calling thread, a connection whose hello asks for both
// ways, as plan says: receiving (in the pool, the flow from the client) and
// a sending flow beside it, each with its summary (under its client's name
// where peer_named); closing, when given, is called right before the socket
// is closed. Returns when both are reported; false at once, with nothing
// closed, reported or done, when memory ran out: *refusal then says for what.
bool serve_both_ways(Flow* receiving, const Opening& opening, const ServePlan& plan,
                     bool zero_copy, bool peer_named, void (*closing)(), Refusal* refusal);

// The same for the server of one client at a time, which starts the pool and
// its sampler for its first such client; the socket is closed on return. A
// failed outcome (a thread that could not start) ends the server.
RunOutcome serve_both_ways_alone(const ServedConnection& connection, const Opening& opening,
                                 const ServePlan& plan);

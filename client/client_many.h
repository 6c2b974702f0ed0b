// Client mode with many streams at once (-N above 1), or both ways (-d).
#pragma once

#include "client/plan.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

// With the pool started (pool_start(true): the live line waits for the line
// that says all are connected), runs the plan's streams to address, the
// first connected on sock, the others connected here, each sending (or
// receiving, or both) on a thread of its own from the moment it is
// connected, as plan_flow_bounds shares the amount among them. Reports the
// sum as one live line and the run as one summary, timed from the first
// stream's start to the last close. Returns when every stream has ended, or
// at once with the first failure of any, the threads still running left to
// the process's end.
RunOutcome run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text,
                              const ClientPlan& plan, const RunConfig& config);

// Client mode with many streams at once (-N above 1), or both ways (-d).
#pragma once

#include "client/plan.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

// With the pool started (pool_start(true): the live line waits for the line
// that says all are connected), runs the plan's streams to address, the
// first connected on sock, the others connected here, each sending (or
// receiving, or both) on a thread of its own, as plan_flow_bounds shares
// the amount among them. The streams begin at one instant once all are
// connected (or, when a connect stays pending, those connected begin and
// the rest as each connects), each timed from it. Reports the sum as one
// live line and the run as one summary, timed from that instant to the last
// close. Returns when every stream has ended, or at once with the first
// failure of any, the threads still running left to the process's end;
// after its figures, a run whose server took its streams one after another
// fails with the line that says so.
RunOutcome run_client_streams(NetSocket sock, const NetAddress& address, const char* address_text,
                              const ClientPlan& plan, const RunConfig& config);

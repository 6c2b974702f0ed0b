// Latency under load (-L): probes to the server's port, 100 a second, first
// PROBE_IDLE_COUNT of them before the connection (the idle round trip),
// then on a thread of their own for as long as the run moves data;
// the figures in every interval's report and one line after the summary.
#pragma once

#include "meter/report.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

const int PROBE_IDLE_COUNT = 20;
const std::uint32_t PROBE_EVERY_US = 10000;
// A probe with no answer within it is lost (µs).
const std::uint64_t PROBE_ANSWER_LIMIT_US = 1000000;

// The report form of a run with -L: plain's, but that while the probes
// under load run, each summary's measured time is noted before it is
// reported, so that the latency's figures are of the same time.
const ReportForm* latency_report(const ReportForm* plain);

// Sends the idle probes to address at config's port, just before the client
// tries to connect there, and waits for their answers; a later address's
// start over. False, with the line in *failure, when the socket could not
// be had.
bool latency_idle(const NetAddress& address, const RunConfig& config, RunOutcome* failure);

// Once connected, to the address last probed idle: starts the probes under
// load. False, with the line in *failure, when the thread could not be had.
bool latency_start(RunOutcome* failure);

// After the line that says the client is connected, not in the middle of it:
// tells the user on standard error when no idle probe to port was answered.
// Without probes, nothing.
void latency_hint_if_unanswered(int port);

// After a run that did not fail: stops the probes, waits for those still
// out (1 s at most) and reports its latency; returns outcome, or where no
// probe of the run was answered, that failure.
RunOutcome latency_finish(const RunOutcome& outcome);

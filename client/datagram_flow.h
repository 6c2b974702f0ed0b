// The client's end of a -u session, once its control connection is made.
#pragma once

#include "client/plan.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "move/counting.h"
#include "platform/net.h"
#include "run/config.h"
#include "run/failure.h"

#include <cstdint>

// A flow's figures at both ends.
struct UdpFlow {
    MeasureStart start;         // this end's measurement began: the server was ready
    std::int64_t bytes;         // sent, or with -R received
    std::uint32_t end_ms;       // the last sent, or received
    float peak_cps;             // with -R: the highest interval's
    UdpFigures figures;         // this end's count
    Summary peer;               // the server's summary of it...
    UdpFigures peer_figures;    // ...and its count
    bool peer_read;             // ...where its line read: else nothing of the server's
};

// What a flow whose server's summary line did not read ends with, once this
// end's own figures are out.
RunOutcome udp_peer_unread();

// One flow, number of the plan's, on control (connected to address; the
// caller closes it): asks the server for a session of datagrams, and once
// the server is ready (where given, ready(context) is called then) sends
// them as the plan says (or with -R receives them), and reads what the
// server says of them. Counted with the meter, or with count where given.
// Returns the first failure, its sockets left for the process's end.
RunOutcome udp_flow_run(NetSocket control, const NetAddress& address, int number,
                        const ClientPlan& plan, const RunConfig& config, FlowCount* count,
                        void (*ready)(void* context), void* context, UdpFlow* flow);

// The server's summary of a flow, or of a run's flows; of_a_stream: one of
// many, which the text form leaves to the run's.
void report_udp_peer(Summary peer, bool of_a_stream);

// A run of one flow: udp_flow_run, then both ends' summaries; a receiving
// client that received nothing has failed after them.
RunOutcome run_udp_client(NetSocket control, const NetAddress& address, const ClientPlan& plan,
                          const RunConfig& config);

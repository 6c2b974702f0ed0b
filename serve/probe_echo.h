// The server's answer to latency probes (-L at a client): a thread of its
// own that sends every probe that comes to the server's port straight back,
// whatever the server is serving, within the limits of serve/probe_limits.h.
// It prints nothing.
#pragma once

#include "platform/net.h"
#include "serve/listeners.h"
#include "wire/probe.h"

// Starts the thread on the listeners' datagram sockets. True, also where
// there are none to answer on; false when the system would not start it.
bool probe_echo_start(const Listeners& listeners);

// Answers a probe that a session took from the port, as the thread would:
// bytes holds it whole (datagram.length bytes).
void probe_echo_answer(const unsigned char* bytes, const NetDatagram& datagram);

// A -u session reads the port's datagram socket of the family (for its
// opening and its strays) from begin to end, and hands the probes among what
// it reads to probe_echo_answer: meanwhile the thread leaves that socket to
// the sessions, so that it takes nothing a session counts.
void probe_echo_session_begin(bool ipv6);
void probe_echo_session_end(bool ipv6);

// A datagram that came to the port while no session read it and was no
// probe: kept a while for the sessions (an opening sent once may be among
// them), as the socket would have kept it.
struct KeptDatagram {
    unsigned char head[PROBE_MAX_BYTES];
    NetDatagram datagram;
};
const int PROBE_ECHO_KEPT = 64;
// Takes what is kept of the family for the session of that id, oldest
// first, into kept (PROBE_ECHO_KEPT): how many. Other sessions' stay kept
// for them.
int probe_echo_take_kept(bool ipv6, std::uint32_t session, KeptDatagram* kept);

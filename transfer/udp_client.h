// The client's end of a -u session, once its control connection is made.
#pragma once

#include "platform/net.h"

// Asks the server on control (connected to address) for a session of
// datagrams, sends them as -b, -l, -t and -m say (or with -R receives them),
// and reports both ends' figures. Every failure is fatal.
void run_udp_client(NetSocket control, const NetAddress& address);

// The server's end of a -u session: a client's mode-3 hello on its control
// connection asks it to receive datagrams, or with -R to send them.
#pragma once

#include "serve/admission.h"
#include "serve/serving.h"

// Serves the session that plan admits on the connection, its control
// connection. The datagrams come and go on a socket of the session's own,
// sharing the server's port, connected to the client's address once its opening datagram tells it (from the control
// connection's peer address alone). A server of many's connection (with a
// flow, out of the pool) is pooled: its flow is in the pool while the
// datagrams move, so that the pool's live line and its peak count them, the
// reports are made under the pool's lock, and closing (where given) is
// called right before control is closed. Nothing here ends the server: a
// failure ends the session with its error line.
void serve_udp_session(const ServedConnection& connection, const ServePlan& plan,
                       void (*closing)());

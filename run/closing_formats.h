// The closing lines of a connection's summary, as each mode prints it.
#pragma once

#include "meter/report.h"

#include <cinttypes>

const char* const SERVER_CLOSING_FORMAT =
    "\nClient disconnected. %" PRId64 " Kb transferred in %s seconds.\n";
const char* const CLIENT_CLOSING_FORMAT = "\nDone. %" PRId64 " Kb transferred in %s seconds.\n";
// A flow's of a connection both ways, each saying which way it went.
const char* const SENT_CLOSING_FORMAT = "\nSent. %" PRId64 " Kb transferred in %s seconds.\n";
const char* const RECEIVED_CLOSING_FORMAT =
    "\nReceived. %" PRId64 " Kb transferred in %s seconds.\n";

// The closing line of a flow: one_way's for a connection one way.
inline const char* closing_format_of(FlowDirection direction, const char* one_way)
{
    if (direction == FLOW_ONE_WAY)
        return one_way;
    return direction == FLOW_SEND ? SENT_CLOSING_FORMAT : RECEIVED_CLOSING_FORMAT;
}

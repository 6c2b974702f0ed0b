// The closing lines of a connection's summary, as each mode prints it.
#pragma once

#include <cinttypes>

const char* const SERVER_CLOSING_FORMAT =
    "\nClient disconnected. %" PRId64 " Kb transferred in %s seconds.\n";
const char* const CLIENT_CLOSING_FORMAT = "\nDone. %" PRId64 " Kb transferred in %s seconds.\n";

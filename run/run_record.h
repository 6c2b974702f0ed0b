// The record of a run that its reports print, from its configuration.
#pragma once

#include "meter/report.h"
#include "run/config.h"

// The run as config makes it, a server's or a client's, with the socket
// options as the system reads them back.
RunRecord run_record(const RunConfig& config);

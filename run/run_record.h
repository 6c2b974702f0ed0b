// The record of a run that its reports print, from the settings.
#pragma once

#include "meter/report.h"

// The run as the settings make it: server, a server's, else a client's.
RunRecord run_record(bool server);

// The run's configuration, made once from the command line's settings.
#pragma once

#include "app/settings.h"
#include "run/config.h"

// The run's configuration as settings make it, for the modes: the amount
// in bytes, the times in ms, -B's address read. False when -B names no
// address.
bool settings_to_config(const Settings& from, RunConfig* config);

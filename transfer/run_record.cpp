/*
 * Gathers the settings of a run into one RunRecord for the given mode.
 */
#include "transfer/run_record.h"

#include "app/settings.h"
#include "transfer/sending.h"

// Equal flags mean "send": a server with settings.reverse set, or a client without it.
RunRecord run_record(bool server)
{
    RunRecord run;
    run.title = PROGRAM_TITLE;
    run.version = PROGRAM_VERSION;
    run.server = server;
    // A client sends and a server receives; -R turns both.
    run.direction = server == settings.reverse ? "send" : "receive";
    run.port = settings.tcp_port;
    run.piece_bytes = settings.piece_bytes;
    run.connections = settings.connections;
    run.host = settings.remote_host.c_str();
    run.budget_bytes = byte_budget(settings.megabytes);
    run.seconds = settings.seconds;
    // The request and the state in force are recorded separately, as they can differ.
    run.zero_copy_asked = settings.zero_copy;
    run.zero_copy = zero_copy_in_force();
    return run;
}

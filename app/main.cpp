// Ratewire: measures the throughput of one TCP connection between two machines.
#include "app/run_config.h"
#include "app/settings.h"
#include "app/usage.h"
#include "meter/meter.h"
#include "meter/report.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/net.h"
#include "client/client.h"
#include "client/latency_probe.h"
#include "serve/server.h"
#include "run/failure.h"

#include <cstdlib>
#include <string>

// Descriptors a run needs besides one per connection: the three standard
// streams, and the server's four listeners (TCP and UDP, each family) or the
// client's name lookup and two more.
static const int SERVER_DESCRIPTORS_BESIDE_CONNECTIONS = 7;
static const int CLIENT_DESCRIPTORS_BESIDE_CONNECTIONS = 5;

// Too few descriptors for -N would fail in the middle of a run: say so first.
// One connection at a time is the program as it ever was.
static void check_descriptor_limit(const RunConfig& config)
{
    long limit = descriptor_limit_raise();
    if (config.connections == 1)
        return;
    // A connection that sends without copying has a pipe of its own.
    int per_connection = config.zero_copy ? 3 : 1;
    int needed = config.connections * per_connection +
                 (config.server ? SERVER_DESCRIPTORS_BESIDE_CONNECTIONS
                                : CLIENT_DESCRIPTORS_BESIDE_CONNECTIONS);
    if (limit >= 0 && needed > limit)
        run_exit(run_failed("limit", NO_ERROR_CODE,
                            "ERROR: -N%d needs %d descriptors; the limit is %ld.\n",
                            config.connections, needed, limit),
                 -1);
}

int main(int argc, char** argv)
{
    settings_reset();
    settings_set_program_name(argc > 0 ? argv[0] : "");

    int startup_error = net_startup();
    if (startup_error != 0) {
        console_print("%s: WSAStartup() failed with error code %d", settings.program_name.c_str(),
                      startup_error);
        char reason[NET_ERROR_TEXT_SIZE];
        net_error_text(startup_error, reason);
        console_print_error("  (%s)\n", reason);
        std::exit(-1);
    }

    const char* bad_argument = nullptr;
    switch (parse_arguments(argc, argv, &bad_argument)) {
    case PARSE_DONE:
        break;
    case PARSE_USAGE:
        print_usage(nullptr);
    case PARSE_UNKNOWN:
        print_usage(bad_argument);
    case PARSE_OUT_OF_RANGE:
        print_out_of_range(bad_argument);
    }

    RunConfig config;
    if (!settings_to_config(settings, &config)) {
        std::string argument = "-B" + settings.bind_address;
        print_out_of_range(argument.c_str());
    }
    report = config.json ? &JSON_REPORT : &TEXT_REPORT;
    if (config.latency)
        report = latency_report(report);
    console_set_dropped_line(report->dropped_line);
    if (config.rate_unit != 0)
        text_report_rates_in_bits(config.rate_unit);
    meter_omit_first(config.omit_ms);
    meter_report_every(config.interval_ms);
    if (config.ipv6_only && !net_ipv6_available())
        run_exit(run_failed("ipv6", NO_ERROR_CODE, "ERROR: IPv6 is not available on this system.\n"),
                 -1);
    check_descriptor_limit(config);
    if (config.server)
        run_exit(run_server(config), -1);  // a host argument beside -s is ignored
    if (config.host.empty())
        print_usage(nullptr);
    RunOutcome outcome = run_client(config);
    if (!outcome.failed)
        net_cleanup();
    // With threads, what the console still holds is written out first.
    run_exit(outcome, 0);
}

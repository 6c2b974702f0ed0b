// Ratewire: measures the throughput of one TCP connection between two machines.
#include "app/settings.h"
#include "app/usage.h"
#include "meter/report.h"
#include "platform/console.h"
#include "platform/net.h"
#include "transfer/client.h"
#include "transfer/server.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    settings_reset();
    settings_set_program_name(argc > 0 ? argv[0] : "");

    int startup_error = net_startup();
    if (startup_error != 0) {
        console_print("%s: WSAStartup() failed with error code %d", settings.program_name.c_str(),
                      startup_error);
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

    report = settings.json_output ? &JSON_REPORT : &TEXT_REPORT;
    if (settings.ipv6_only && !net_ipv6_available()) {
        report_error("ipv6", NO_ERROR_CODE, "ERROR: IPv6 is not available on this system.\n");
        std::exit(-1);
    }
    if (settings.server_mode != 0)
        run_server();  // a host argument beside -s is ignored
    if (settings.remote_host.empty())
        print_usage(nullptr);
    run_client();
    net_cleanup();
    return 0;
}

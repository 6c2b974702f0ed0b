#include "app/usage.h"

#include "app/settings.h"
#include "platform/console.h"

#include <cstdlib>

static void print_title_lines()
{
    console_print_error("%s %s - for everyone who has waited on a slow link\n", PROGRAM_TITLE,
                        PROGRAM_VERSION);
    console_print_error("Measures the throughput of one TCP connection between two machines.\n");
}

// Ends the screens that name an argument. No newline after it, as ever.
[[noreturn]] static void print_help_hint_and_exit()
{
    console_print_error("Use \"%s -help\" for options.", settings.program_name.c_str());
    std::exit(-1);
}

void print_usage(const char* bad_argument)
{
    print_title_lines();
    if (bad_argument != nullptr) {
        console_print_error("%s: Unknown parameter\n", bad_argument);
        print_help_hint_and_exit();
    }
    // The values shown are those in force, including options parsed before
    // the one that asked for this screen.
    console_print_error("Usage: %s [options] [Remote host]\n", settings.program_name.c_str());
    console_print_error("  -Pn     Port number. Default port is %d\n", settings.tcp_port);
    console_print_error("  -server Server mode. (Default is client)\n");
    console_print_error("  -mn     Megabytes to transfer. Default is %d\n", settings.megabytes);
    console_print_error("  -tn     Seconds to transfer, in place of -m when above 0. Default is %d\n",
                        settings.seconds);
    console_print_error("  -ln     Bytes per send and receive (suffix K or M). Default is %d\n",
                        settings.piece_bytes);
    console_print_error("  -Nn     Connections at once: clients served, or streams sent. Default is %d\n",
                        settings.connections);
    console_print_error("  -json   JSON lines instead of text on standard output\n");
    console_print_error("  -6      IPv6 only\n");
    console_print_error("  -R      Reverse: the server sends and the client receives\n");
    console_print_error("  -d      Both directions at once on each connection\n");
    console_print_error("  -Z      Zero copy: send the buffer's pages without copying them\n");
    console_print_error("Note: 'n' represents a number.\n");
    std::exit(-1);
}

void print_out_of_range(const char* argument)
{
    print_title_lines();
    console_print_error("%s: Value out of range\n", argument);
    print_help_hint_and_exit();
}

/*
 * Writes the screens that stop a run before it starts. print_usage gives either the option list,
 * filled in from the global settings, or a short complaint about one argument; print_out_of_range
 * gives the other complaint, with the same title and closing hint. The small text functions put
 * words or decimals in place of stored values that would mislead if printed raw. None of the
 * screens may return, since the cases of main's switch that call them have no break.
 */
#include "app/usage.h"

#include "app/settings.h"
#include "meter/rate_format.h"
#include "platform/console.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

// The newer options' values in force, as their usage lines show them.
static std::string window_text()
{
    // 0 means the buffer sizes are left alone, so it is shown in words.
    return settings.window_bytes > 0 ? std::to_string(settings.window_bytes) : "the system's";
}

static std::string interval_text()
{
    // 1500 gives "1" and then 500 / 100 = 5, so "1.5"; 2000 gives "2". One decimal loses nothing,
    // because parse_tenths stores whole tenths of a second.
    std::string text = std::to_string(settings.interval_ms / 1000);
    if (settings.interval_ms % 1000 != 0)
        text += "." + std::to_string(settings.interval_ms % 1000 / 100);
    return text;
}

static const char* rate_unit_text()
{
    // A setting that names no unit is shown as bytes.
    const RateUnit* unit = rate_unit_of(settings.rate_unit);
    return unit != nullptr ? unit->name : "bytes";
}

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
    // Tested for null and not for emptiness, because an empty argument after a real host is itself
    // an unknown parameter. main passes null for -h and for a client without a host.
    if (bad_argument != nullptr) {
        console_print_error("%s: Unknown parameter\n", bad_argument);
        print_help_hint_and_exit();
    }
    // The values shown are those in force, including options parsed before
    // the one that asked for this screen.
    console_print_error("Usage: %s [options] [Remote host]\n", settings.program_name.c_str());
    // Parsing stops at the option that asks for help, so "-P5000 -h" shows 5000 here, while "-h
    // -P5000" shows 4455.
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
    console_print_error("  -u      UDP: datagrams at the rate of -b; loss, jitter, order\n");
    console_print_error("  -Z      Zero copy: send the buffer's pages without copying them\n");
    console_print_error("  -Baddr  Local address to listen on or connect from. Default is %s\n",
                        settings.bind_address.empty() ? "any" : settings.bind_address.c_str());
    // The temporary string lasts until the call has returned, so its c_str() can be passed
    // directly.
    console_print_error("  -wn     Socket buffers, each way (suffix K or M). Default is %s\n",
                        window_text().c_str());
    console_print_error("  -Cname  TCP congestion control. Default is %s\n",
                        settings.congestion.empty() ? "the system's" : settings.congestion.c_str());
    // NO_DSCP is only a marker for no -Q, so 0 is printed in its place.
    console_print_error("  -Qn     DSCP of every packet, 0 to 63. Default is %d\n",
                        settings.dscp == NO_DSCP ? 0 : settings.dscp);
    // "-u -h" gets here before settle_udp_sizes has filled in the UDP rate, so the middle case
    // spells it out; the text has to agree with DEFAULT_UDP_BITS_PER_SECOND. A rate that was given
    // is printed in full: -b10m shows 10000000.
    std::string pace = settings.bits_per_second > 0 ? std::to_string(settings.bits_per_second)
                       : settings.udp && !settings.bits_per_second_given ? std::string("1m")
                                                                         : std::string("0 (no limit)");
    console_print_error("  -bn     Bits per second to send (suffix k, m or g). Default is %s\n",
                        pace.c_str());
    console_print_error("  -in     Seconds between reports, 0.1 to 60. Default is %s\n",
                        interval_text().c_str());
    console_print_error("  -fu     Text rates in bits/s: -fk, -fm or -fg. Default is %s\n",
                        rate_unit_text());
    console_print_error("  -On     Seconds at each connection's start not counted. Default is %d\n",
                        settings.omit_seconds);
    console_print_error("  -L      Latency: round trips measured before and while data moves\n");
    console_print_error("Note: 'n' represents a number.\n");
    std::exit(-1);
}

// Also used by main after parsing, for a -B text that could not be read as an address; main puts
// the option back together for it.
void print_out_of_range(const char* argument)
{
    print_title_lines();
    console_print_error("%s: Value out of range\n", argument);
    print_help_hint_and_exit();
}

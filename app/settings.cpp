/*
 * Turns the argument vector into the one global settings object. main resets it, then sets the
 * program name (a reset clears that), then parses. Each option writes its setting as it is read,
 * and rules that join several options are checked once the last argument is in. The number readers
 * are layered: parse_number is lenient, parse_strict_number refuses what parse_number would skip,
 * and the rate and tenths readers strip their own notation before calling the strict one.
 */
#include "app/settings.h"

#include "meter/rate_format.h"

#include <cstring>

Settings settings;

void settings_reset()
{
    settings.tcp_port = DEFAULT_PORT;
    settings.megabytes = DEFAULT_MEGABYTES;
    settings.megabytes_given = false;
    settings.seconds = DEFAULT_SECONDS;
    settings.seconds_given = false;
    settings.piece_bytes = DEFAULT_PIECE_BYTES;
    settings.connections = DEFAULT_CONNECTIONS;
    settings.remote_host.clear();
    settings.server_mode = 0;
    settings.json_output = false;
    settings.ipv6_only = false;
    settings.reverse = false;
    settings.both_ways = false;
    settings.zero_copy = false;
    settings.udp = false;
    settings.piece_bytes_given = false;
    settings.bits_per_second_given = false;
    settings.bind_address.clear();
    settings.window_bytes = 0;
    settings.congestion.clear();
    // Not 0, because -Q0 is a request of its own and must differ from no -Q.
    settings.dscp = NO_DSCP;
    // 0 is no limit; for a client's -u without -b, settle_udp_sizes puts the UDP rate here later.
    settings.bits_per_second = 0;
    settings.interval_ms = DEFAULT_INTERVAL_MS;
    settings.rate_unit = 0;
    settings.omit_seconds = 0;
    settings.latency = false;
    settings.program_name.clear();
}

void settings_set_program_name(const char* first_argument)
{
    // "C:\bin\rw.exe" gives "rw.exe"; a path with forward slashes is kept whole.
    const char* last_backslash = std::strrchr(first_argument, '\\');
    settings.program_name = last_backslash != nullptr ? last_backslash + 1 : first_argument;
}

static bool is_number_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool parse_number(const char* text, std::int32_t* value, const char** end)
{
    while (is_number_space(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Accumulate the magnitude, refusing (not wrapping) past 2^31.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    // 64 bits are enough because the limit is tested after each digit: the largest value reached
    // is 2147483648 * 10 + 9. On a refusal neither *value nor *end is written.
    std::int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit)
            return false;
    }
    *value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    if (end != nullptr)
        *end = text;
    return true;
}

bool parse_strict_number(const char* text, bool size_suffix, std::int64_t* value)
{
    // Only looks ahead; parse_number reads the same text again from its start.
    const char* digits = text;
    while (is_number_space(*digits))
        ++digits;
    if (*digits == '-' || *digits == '+')
        ++digits;
    // parse_number takes a text without digits as 0, so an option with its number left off has to
    // be caught here.
    if (*digits < '0' || *digits > '9')
        return false;
    std::int32_t number;
    const char* rest;
    if (!parse_number(text, &number, &rest))
        return false;
    // The product is made in 64 bits, so even 2147483647M does not overflow; holding it to a range
    // is the caller's part. "4K" gives 4096.
    std::int64_t multiplier = 1;
    if (size_suffix && (*rest == 'K' || *rest == 'k'))
        multiplier = 1024;
    else if (size_suffix && (*rest == 'M' || *rest == 'm'))
        multiplier = 1048576;
    if (multiplier != 1)
        ++rest;
    *value = number * multiplier;
    // "1.5M" stops at ".5M", which is no suffix, and is refused. *value has been written by then,
    // so it means something only when this returns true.
    return *rest == '\0';
}

bool parse_bits_per_second(const char* text, std::uint64_t* value)
{
    std::int64_t number;
    std::size_t length = std::strlen(text);
    std::uint64_t multiplier = 1;
    // The suffix is cut from a copy and the strict reader gets the rest: "10m" becomes "10" times
    // 1,000,000. "5kk" leaves "5k" and "k" leaves nothing, and both are refused. The largest rate,
    // 2147483647g, is about 2.1e18 and fits 64 bits.
    std::string digits(text);
    if (length > 0) {
        char last = text[length - 1];
        multiplier = last == 'k' || last == 'K'   ? 1000u
                     : last == 'm' || last == 'M' ? 1000000u
                     : last == 'g' || last == 'G' ? 1000000000u
                                                  : 1u;
        if (multiplier != 1)
            digits.erase(length - 1);
    }
    if (!parse_strict_number(digits.c_str(), false, &number) || number < 0)
        return false;
    *value = static_cast<std::uint64_t>(number) * multiplier;
    return true;
}

bool parse_tenths(const char* text, std::int32_t* milliseconds)
{
    // "2.5" splits into "2" and 5 tenths, giving 2000 + 500 = 2500 ms. ".5" is refused, since the
    // strict reader finds no digit before the point.
    std::string whole(text);
    std::int64_t tenths = 0;
    std::size_t point = whole.find('.');
    if (point != std::string::npos) {
        // One decimal digit after the point, and nothing else.
        if (whole.size() != point + 2 || whole[point + 1] < '0' || whole[point + 1] > '9')
            return false;
        tenths = whole[point + 1] - '0';
        whole.erase(point);
    }
    std::int64_t seconds;
    if (!parse_strict_number(whole.c_str(), false, &seconds) || seconds < 0 ||
        seconds > INT32_MAX / 1000)
        return false;
    *milliseconds = static_cast<std::int32_t>(seconds * 1000 + tenths * 100);
    return true;
}

// Stores parsed in *value when it lies in minimum..maximum.
static bool store_in_range(std::int64_t parsed, std::int32_t minimum, std::int32_t maximum,
                           std::int32_t* value)
{
    // Compared before narrowing: -w4096M is 4,294,967,296, which would become 0 in 32 bits. A
    // refused number leaves the setting as it was.
    if (parsed < minimum || parsed > maximum)
        return false;
    *value = static_cast<std::int32_t>(parsed);
    return true;
}

static bool parse_option_value(const char* text, std::int32_t minimum, std::int32_t maximum,
                               std::int32_t* value)
{
    // The lenient reading: -P80x is port 80, and -m with no number is 0.
    std::int32_t parsed;
    return parse_number(text, &parsed) && store_in_range(parsed, minimum, maximum, value);
}

// The numbers of the options added since the first release are read
// strictly, so that a typo (-l1.5M, -tfoo) is refused instead of read as
// something else.
static bool parse_strict_value(const char* text, bool size_suffix, std::int32_t minimum,
                               std::int32_t maximum, std::int32_t* value)
{
    std::int64_t parsed;
    return parse_strict_number(text, size_suffix, &parsed) &&
           store_in_range(parsed, minimum, maximum, value);
}

// A congestion control's name as the kernel spells them: letters, digits,
// '_' and '-', at most 15 of them.
static bool is_congestion_name(const char* text)
{
    std::size_t length = std::strlen(text);
    if (length == 0 || length > 15)
        return false;
    for (const char* c = text; *c != '\0'; ++c) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        bool digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '_' && *c != '-')
            return false;
    }
    return true;
}

// One argument that begins with '-', decided by its second character alone.
static ParseOutcome parse_option(const char* argument)
{
    // For a lone "-" this points just past the terminator; it is not read then, as the switch ends
    // in its default case.
    const char* value_text = argument + 2;
    switch (argument[1]) {
    case '?':
    case 'h':
        return PARSE_USAGE;
    case '6':
        settings.ipv6_only = true;
        return PARSE_DONE;
    case 'j':  // -j and -json alike, as -s and -server
        settings.json_output = true;
        return PARSE_DONE;
    case 'l':
        settings.piece_bytes_given = true;
        return parse_strict_value(value_text, true, 1, MAX_PIECE_BYTES, &settings.piece_bytes)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'd':  // -d and -duplex alike; it contradicts -R and -u
        settings.both_ways = true;
        // Both options of a contradicting pair make this test, so whichever comes second is the
        // one refused, in either order.
        return settings.reverse || settings.udp ? PARSE_OUT_OF_RANGE : PARSE_DONE;
    case 'u':  // -u and -udp alike; it contradicts -d
        settings.udp = true;
        return settings.both_ways ? PARSE_OUT_OF_RANGE : PARSE_DONE;
    case 'm':
        settings.megabytes_given = true;
        return parse_option_value(value_text, 0, INT32_MAX, &settings.megabytes)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'p':
    case 'P':  // the usage screen spells the option -Pn
        return parse_option_value(value_text, 0, 65535, &settings.tcp_port)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'N':
        return parse_strict_value(value_text, false, 1, MAX_CONNECTIONS, &settings.connections)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'R':  // -R and -Reverse alike; it contradicts -d
        settings.reverse = true;
        return settings.both_ways ? PARSE_OUT_OF_RANGE : PARSE_DONE;
    case 's':
        ++settings.server_mode;
        return PARSE_DONE;
    case 'Z':  // -Z and -Zerocopy alike
        settings.zero_copy = true;
        return PARSE_DONE;
    case 'L':  // -L or -Latency; -L4K is a mistyped -l, unknown
        if (value_text[0] != '\0' && std::strcmp(value_text, "atency") != 0)
            return PARSE_UNKNOWN;
        settings.latency = true;
        return PARSE_DONE;
    case 'B':
        settings.bind_address = value_text;
        // Only an empty text is refused here; whether it is an address is found out in
        // settings_to_config.
        return settings.bind_address.empty() ? PARSE_OUT_OF_RANGE : PARSE_DONE;
    case 'w':
        return parse_strict_value(value_text, true, 1, MAX_WINDOW_BYTES, &settings.window_bytes)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'C':
        settings.congestion = value_text;
        return is_congestion_name(value_text) ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'Q':
        return parse_strict_value(value_text, false, 0, MAX_DSCP, &settings.dscp)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'b':
        settings.bits_per_second_given = true;
        return parse_bits_per_second(value_text, &settings.bits_per_second)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'i':
        // The milliseconds are stored first and the range is tested on the stored value: -i0.1
        // gives 100, the shortest allowed, and -i60.1 gives 60100 and is refused.
        return parse_tenths(value_text, &settings.interval_ms) &&
                       settings.interval_ms >= MIN_INTERVAL_MS &&
                       settings.interval_ms <= MAX_INTERVAL_MS
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'f':
        settings.rate_unit = value_text[0];
        // The unit is looked up first, so the character after it is read only when there is a unit
        // before it.
        return rate_unit_of(value_text[0]) != nullptr && value_text[1] == '\0'
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 'O':
        return parse_strict_value(value_text, false, 0, MAX_SECONDS, &settings.omit_seconds)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    case 't':
        settings.seconds_given = true;
        return parse_strict_value(value_text, false, 0, MAX_SECONDS, &settings.seconds)
                   ? PARSE_DONE : PARSE_OUT_OF_RANGE;
    default:
        return PARSE_UNKNOWN;
    }
}

// What -u changes of the defaults, once the whole command line is read;
// false when the datagram size does not fit a datagram.
static bool settle_udp_sizes()
{
    // A server serves datagrams to whoever asks: -u asks it nothing.
    if (settings.server_mode != 0)
        settings.udp = false;
    // Servers leave here too, so their piece size, seconds and rate stay as given or at the TCP
    // defaults.
    if (!settings.udp)
        return true;
    // These defaults have to wait for the end of the command line, because -u may stand before or
    // after -l, -t, -m and -b. The given flags tell a value that was asked for from a default that
    // happens to equal it.
    if (!settings.piece_bytes_given)
        settings.piece_bytes = DEFAULT_DATAGRAM_BYTES;
    // With -m alone the seconds stay 0, so that the amount decides when the run ends.
    if (!settings.seconds_given && !settings.megabytes_given)
        settings.seconds = DEFAULT_UDP_SECONDS;
    if (!settings.bits_per_second_given)
        settings.bits_per_second = DEFAULT_UDP_BITS_PER_SECOND;
    std::int32_t largest = settings.ipv6_only ? MAX_DATAGRAM_BYTES_IPV6 : MAX_DATAGRAM_BYTES_IPV4;
    return settings.piece_bytes >= MIN_DATAGRAM_BYTES && settings.piece_bytes <= largest;
}

ParseOutcome parse_arguments(int argc, const char* const* argv, const char** bad_argument)
{
    // The last -l, -O and -m seen, kept because the checks after the loop concern combinations and
    // still have to name one argument. The last two are set whenever their checks fail: omitted
    // seconds can only reach a time above 0 if -O was given, and the empty download requires
    // megabytes_given.
    const char* piece_argument = nullptr;
    const char* omit_argument = nullptr;
    const char* amount_argument = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        ParseOutcome outcome;
        if (argument[0] != '-') {
            // A host argument; an empty one leaves room for a real one after it.
            outcome = settings.remote_host.empty() ? PARSE_DONE : PARSE_UNKNOWN;
            if (outcome == PARSE_DONE)
                settings.remote_host = argument;
        } else {
            outcome = parse_option(argument);
            if (argument[1] == 'l')
                piece_argument = argument;
            if (argument[1] == 'O')
                omit_argument = argument;
            if (argument[1] == 'm')
                amount_argument = argument;
        }
        // Settings made by earlier arguments stay in place, which is how the usage screen can show
        // them.
        if (outcome != PARSE_DONE) {
            *bad_argument = argument;
            return outcome;
        }
    }
    // Has to run before the two checks below, which rely on what it changes: "-u -O10" gets 10
    // seconds here and is then refused for leaving out all of them.
    if (!settle_udp_sizes()) {
        *bad_argument = piece_argument;
        return PARSE_OUT_OF_RANGE;
    }
    // A timed client that leaves out all its seconds could measure nothing.
    if (settings.server_mode == 0 && settings.seconds > 0 &&
        settings.omit_seconds >= settings.seconds) {
        *bad_argument = omit_argument;
        return PARSE_OUT_OF_RANGE;
    }
    // A download of nothing cannot be asked for: a hello's amount of 0 asks
    // for the server's own.
    if (settings.server_mode == 0 && settings.reverse && !settings.udp &&
        settings.megabytes_given && settings.megabytes == 0 && settings.seconds == 0) {
        *bad_argument = amount_argument;
        return PARSE_OUT_OF_RANGE;
    }
    // A missing host is not an error at this point; main asks for one only after the server mode
    // has been ruled out.
    return PARSE_DONE;
}

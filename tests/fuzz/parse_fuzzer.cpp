// Every argument vector ends the parse in exactly one outcome, consistent
// with the argument that ended it, and a finished parse leaves settings in
// their ranges. Input: the arguments, separated by NUL bytes.
#include "app/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void check(bool condition)
{
    if (!condition)
        std::abort();
}

// strtoll's reading of a number text, as the reference: the same white
// space, sign and digits, with overflow reported instead of wrapped.
static void check_number(const char* text)
{
    std::int32_t value = 12345;
    bool fits = parse_number(text, &value);
    errno = 0;
    char* end = nullptr;
    long long reference = std::strtoll(text, &end, 10);
    bool reference_fits = errno != ERANGE && reference >= INT32_MIN && reference <= INT32_MAX;
    check(fits == reference_fits);
    if (fits)
        check(value == reference);
}

// A strict number is strtoll's reading with at least one digit, then, for a
// size, one optional suffix, then the end; or refused.
static void check_strict(const char* text, bool size_suffix)
{
    std::int64_t value = -7;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    bool fits = end != text && errno != ERANGE && number >= INT32_MIN && number <= INT32_MAX;
    long long multiplier = 1;
    if (fits && size_suffix && (*end == 'K' || *end == 'k'))
        multiplier = 1024;
    else if (fits && size_suffix && (*end == 'M' || *end == 'm'))
        multiplier = 1048576;
    if (multiplier != 1)
        ++end;
    bool taken = fits && *end == '\0';
    check(parse_strict_number(text, size_suffix, &value) == taken);
    if (taken)
        check(value == number * multiplier);
}

// A timed client's -O that leaves out all its seconds: valid alone, refused
// once the whole line is read.
static bool omits_every_second(const char* argument)
{
    return argument != nullptr && argument[0] == '-' && argument[1] == 'O' &&
           settings.server_mode == 0 && settings.seconds > 0 &&
           settings.omit_seconds >= settings.seconds;
}

// A -R client's -m0, which no hello can ask for: valid alone, refused once
// the whole line is read.
static bool asks_for_nothing(const char* argument)
{
    return argument != nullptr && argument[0] == '-' && argument[1] == 'm' &&
           settings.server_mode == 0 && settings.reverse && !settings.udp &&
           settings.megabytes == 0 && settings.seconds == 0;
}

static ParseOutcome parse(const std::vector<const char*>& argv, const char** bad_argument)
{
    settings_reset();
    *bad_argument = nullptr;
    return parse_arguments(static_cast<int>(argv.size()), argv.data(), bad_argument);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(input.substr(start, end - start));
    arguments.push_back(input.substr(start));

    std::vector<const char*> argv = {"ratewire"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());

    const char* bad = nullptr;
    ParseOutcome outcome = parse(argv, &bad);
    if (outcome == PARSE_DONE) {
        check(bad == nullptr);
        check(settings.tcp_port >= 0 && settings.tcp_port <= 65535);
        check(settings.megabytes >= 0);
        check(settings.seconds >= 0 && settings.seconds <= MAX_SECONDS);
        check(settings.piece_bytes >= 1 && settings.piece_bytes <= MAX_PIECE_BYTES);
        if (settings.udp)
            check(settings.piece_bytes >= MIN_DATAGRAM_BYTES &&
                  settings.piece_bytes <= MAX_DATAGRAM_BYTES_IPV6);
        check(settings.connections >= 1 && settings.connections <= MAX_CONNECTIONS);
        check(!(settings.both_ways && settings.reverse) && !(settings.both_ways && settings.udp));
        check(settings.window_bytes >= 0 && settings.window_bytes <= MAX_WINDOW_BYTES);
        check(settings.dscp == NO_DSCP || (settings.dscp >= 0 && settings.dscp <= MAX_DSCP));
        check(settings.interval_ms >= MIN_INTERVAL_MS && settings.interval_ms <= MAX_INTERVAL_MS);
        check(settings.omit_seconds >= 0 && settings.omit_seconds <= MAX_SECONDS);
        check(settings.server_mode >= 0 && settings.server_mode < static_cast<int>(argv.size()));
        return 0;
    }

    // The parse stopped at one of the arguments...
    std::size_t stop = 1;
    while (stop < argv.size() && argv[stop] != bad)
        ++stop;
    check(stop < argv.size());
    // ...whose own kind decides the outcome...
    char first = bad[0];
    char second = first == '-' ? bad[1] : '\0';
    switch (outcome) {
    case PARSE_USAGE:
        check(first == '-' && (second == '?' || second == 'h'));
        break;
    case PARSE_OUT_OF_RANGE:
        check(first == '-' && std::strchr("dlmNpPRtuBwCQbifO", second) != nullptr &&
              second != '\0');
        // -d contradicts -R and -u: the later of the two is refused.
        if (second == 'd')
            check(settings.both_ways && (settings.reverse || settings.udp));
        else if (second == 'R')
            check(settings.both_ways && settings.reverse);
        else if (second == 'u')
            check(settings.both_ways && settings.udp);
        else if (second == 'l' && settings.udp)
            ;  // a size of its own, or one no datagram takes, found at the end
        else if (std::strchr("ltNwQO", second) != nullptr)
            check_strict(bad + 2, second == 'l' || second == 'w');
        else if (std::strchr("mpP", second) != nullptr)
            check_number(bad + 2);
        break;
    case PARSE_UNKNOWN:
        check(first != '-' || std::strchr("?dhlmNpPRstuBwCQbifO", second) == nullptr ||
              second == '\0');
        break;
    default:
        check(false);
    }
    // ...and everything before it parses to the end, but for the size -u
    // finds no datagram takes, an -O of all the seconds and a -R client's
    // -m0, which only a parse to the end tells.
    const char* prefix_bad = nullptr;
    std::vector<const char*> prefix(argv.begin(), argv.begin() + static_cast<long>(stop));
    ParseOutcome prefix_outcome = parse(prefix, &prefix_bad);
    check(prefix_outcome == PARSE_DONE ||
          (prefix_outcome == PARSE_OUT_OF_RANGE && settings.udp && prefix_bad != nullptr &&
           prefix_bad[1] == 'l') ||
          (prefix_outcome == PARSE_OUT_OF_RANGE && omits_every_second(prefix_bad)) ||
          (prefix_outcome == PARSE_OUT_OF_RANGE && asks_for_nothing(prefix_bad)));
    if (outcome == PARSE_UNKNOWN && first != '-')
        check(!settings.remote_host.empty());  // a second host argument
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i][0] == '-' && std::strchr("mpP", argv[i][1]) != nullptr && argv[i][1] != '\0')
            check_number(argv[i] + 2);
    return 0;
}

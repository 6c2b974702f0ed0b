/*
 * Runs the command-line parser over tables of arguments and compares its outcome, the argument it
 * names and the settings it leaves behind. The parser writes into the one global settings object,
 * so each parsing row calls settings_reset first; otherwise a row would see the options of the row
 * before. Failed parses are checked as well, since options read before the failure stay in force.
 * Separate tables cover the number reader and the program name, which need no reset.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// One command line and all it should leave behind. The settings are compared after a failure too:
// with -m7 -P99999 -h the megabytes are 7, the port is still the default 4455, and the -h is not
// reached.
struct ParseCase {
    std::vector<const char*> arguments;  // after the program name
    ParseOutcome outcome;
    // Also names the argument that asked for the usage text, which is not an error.
    const char* bad_argument;  // nullptr: none expected
    std::int32_t tcp_port;
    std::int32_t megabytes;
    const char* remote_host;
    // A count, not a flag: the row with four arguments that begin with -s expects 4.
    int server_mode;
};

TEST(ParseArguments, Table)
{
    // Only the port option is accepted here in both cases; -M5, -S and -H are unknown. A second
    // host is unknown as well. An empty argument leaves the host empty, so one may still follow
    // it, but after "a" it counts as the second. For -m and -p, a missing number reads as 0. Range
    // is judged before the value is narrowed to 32 bits, or 2^32 + 80 would pass as port 80.
    const ParseCase cases[] = {
        {{}, PARSE_DONE, nullptr, 4455, 100, "", 0},
        {{"host"}, PARSE_DONE, nullptr, 4455, 100, "host", 0},
        {{"-p99", "-m5", "host"}, PARSE_DONE, nullptr, 99, 5, "host", 0},
        {{"-m5", "-m7", "-p1", "-p2"}, PARSE_DONE, nullptr, 2, 7, "", 0},  // later wins
        {{"-P5000", "h"}, PARSE_DONE, nullptr, 5000, 100, "h", 0},
        {{"-p 80"}, PARSE_DONE, nullptr, 80, 100, "", 0},  // leading blank skipped
        {{"-p\t\n\v\f\r+80x"}, PARSE_DONE, nullptr, 80, 100, "", 0},
        {{"-m10abc", "-p80x"}, PARSE_DONE, nullptr, 80, 10, "", 0},  // the rest ignored, as ever
        {{"-m", "-mabc"}, PARSE_DONE, nullptr, 4455, 0, "", 0},
        {{"-m-0", "-p0"}, PARSE_DONE, nullptr, 0, 0, "", 0},
        {{"-p65535", "-m2147483647"}, PARSE_DONE, nullptr, 65535, 2147483647, "", 0},
        {{"-m", "10"}, PARSE_DONE, nullptr, 4455, 0, "10", 0},  // the number must be attached
        {{"", "host"}, PARSE_DONE, nullptr, 4455, 100, "host", 0},
        {{"/?"}, PARSE_DONE, nullptr, 4455, 100, "/?", 0},
        {{"-s", "-server", "-sx", "-s1", "hostA"}, PARSE_DONE, nullptr, 4455, 100, "hostA", 4},
        {{"-p99", "-h", "-p1"}, PARSE_USAGE, "-h", 99, 100, "", 0},
        {{"-help"}, PARSE_USAGE, "-help", 4455, 100, "", 0},
        {{"-?x"}, PARSE_USAGE, "-?x", 4455, 100, "", 0},
        {{"a", "b"}, PARSE_UNKNOWN, "b", 4455, 100, "a", 0},
        {{"a", ""}, PARSE_UNKNOWN, "", 4455, 100, "a", 0},
        {{"-"}, PARSE_UNKNOWN, "-", 4455, 100, "", 0},
        {{"--help"}, PARSE_UNKNOWN, "--help", 4455, 100, "", 0},
        {{"-M5"}, PARSE_UNKNOWN, "-M5", 4455, 100, "", 0},
        {{"-S"}, PARSE_UNKNOWN, "-S", 4455, 100, "", 0},
        {{"-H"}, PARSE_UNKNOWN, "-H", 4455, 100, "", 0},
        {{"-x", "-h"}, PARSE_UNKNOWN, "-x", 4455, 100, "", 0},  // the parse stops at -x
        {{"-p65536"}, PARSE_OUT_OF_RANGE, "-p65536", 4455, 100, "", 0},
        {{"-p-1"}, PARSE_OUT_OF_RANGE, "-p-1", 4455, 100, "", 0},
        {{"-m-1"}, PARSE_OUT_OF_RANGE, "-m-1", 4455, 100, "", 0},
        {{"-m2147483648"}, PARSE_OUT_OF_RANGE, "-m2147483648", 4455, 100, "", 0},
        {{"-p4294967376"}, PARSE_OUT_OF_RANGE, "-p4294967376", 4455, 100, "", 0},  // 2^32 + 80
        {{"-m7", "-P99999", "-h"}, PARSE_OUT_OF_RANGE, "-P99999", 4455, 7, "", 0},
    };
    for (const ParseCase& c : cases) {
        // The first entry stands for the program name, which the parser skips. Unlike the array
        // given to main, this one has no null pointer at its end, so the parser must stop by the
        // count.
        std::vector<const char*> argv = {"ratewire"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string label;
        // The brackets keep an empty argument visible in a failure message, as [].
        for (const char* argument : c.arguments)
            label += std::string("[") + argument + "]";
        settings_reset();
        // Starts as null, so that a row which expects no bad argument can tell that none was
        // named.
        const char* bad_argument = nullptr;
        ParseOutcome outcome =
            parse_arguments(static_cast<int>(argv.size()), argv.data(), &bad_argument);
        EXPECT_EQ(outcome, c.outcome) << label;
        if (c.bad_argument == nullptr) {
            EXPECT_EQ(bad_argument, nullptr) << label;
        } else {
            // Compares the text, not the pointers.
            EXPECT_STREQ(bad_argument, c.bad_argument) << label;
        }
        EXPECT_EQ(settings.tcp_port, c.tcp_port) << label;
        EXPECT_EQ(settings.megabytes, c.megabytes) << label;
        EXPECT_EQ(settings.remote_host, c.remote_host) << label;
        EXPECT_EQ(settings.server_mode, c.server_mode) << label;
    }
}

TEST(ParseArguments, PieceBytesSecondsJsonIPv6AndConnections)
{
    // The last three members have defaults, so a row names them only where it expects something
    // other than plain output, either address family and one connection.
    struct Case {
        const char* argument;
        ParseOutcome outcome;
        std::int32_t piece_bytes;
        std::int32_t seconds;
        bool json_output = false;
        bool ipv6_only = false;
        std::int32_t connections = 1;
    };
    // K stands for 1024 and M for 1024 * 1024, so 128K is 131072. The largest piece is 16777216
    // bytes, reached by 16M and 16384K alike; 16385K is 1024 over. A refused value is not stored,
    // so those rows expect the defaults. -t0 is accepted but a bare -t is not: for seconds,
    // missing digits are not the same as 0. Letters after -j or -6 are ignored.
    const Case cases[] = {
        {"host", PARSE_DONE, 1024, 0},  // the defaults
        {"-l4096", PARSE_DONE, 4096, 0},
        {"-l128K", PARSE_DONE, 131072, 0},
        {"-l128k", PARSE_DONE, 131072, 0},
        {"-l1M", PARSE_DONE, 1048576, 0},
        {"-l1m", PARSE_DONE, 1048576, 0},
        {"-l 4K", PARSE_DONE, 4096, 0},   // leading blanks as for -m and -p
        {"-l+2k", PARSE_DONE, 2048, 0},
        // Read strictly, unlike -m and -p: nothing may follow the number.
        {"-l4Kx", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l4xK", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l1.5M", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l4KK", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-lK", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l4 ", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l1", PARSE_DONE, 1, 0},
        {"-l16777216", PARSE_DONE, 16777216, 0},
        {"-l16M", PARSE_DONE, 16777216, 0},
        {"-l16384K", PARSE_DONE, 16777216, 0},
        {"-l16385K", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l16777217", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l0", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l", PARSE_OUT_OF_RANGE, 1024, 0},  // no digits give 0
        {"-l0K", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l-1K", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-l2147483647M", PARSE_OUT_OF_RANGE, 1024, 0},  // 2^51 - 2^20: no wrap to a small size
        {"-l4294967297", PARSE_OUT_OF_RANGE, 1024, 0},   // 2^32 + 1 would wrap to 1
        {"-L4K", PARSE_UNKNOWN, 1024, 0},
        {"-t2", PARSE_DONE, 1024, 2},
        {"-t0", PARSE_DONE, 1024, 0},
        {"-t+3", PARSE_DONE, 1024, 3},
        {"-t", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-t1.5", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-tfoo", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-t2K", PARSE_OUT_OF_RANGE, 1024, 0},  // a size suffix is for -l only
        {"-t86400", PARSE_DONE, 1024, 86400},
        {"-t86401", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-t-1", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-t4294967298", PARSE_OUT_OF_RANGE, 1024, 0},  // 2^32 + 2 would wrap to 2
        {"-T2", PARSE_UNKNOWN, 1024, 0},
        {"-j", PARSE_DONE, 1024, 0, true},
        {"-json", PARSE_DONE, 1024, 0, true},
        {"-jx", PARSE_DONE, 1024, 0, true},
        {"-J", PARSE_UNKNOWN, 1024, 0},
        {"-6", PARSE_DONE, 1024, 0, false, true},
        {"-6x", PARSE_DONE, 1024, 0, false, true},
        {"-4", PARSE_UNKNOWN, 1024, 0},
        // Connections at once: 1 to 1024, read strictly.
        {"-N1", PARSE_DONE, 1024, 0, false, false, 1},
        {"-N1024", PARSE_DONE, 1024, 0, false, false, 1024},
        {"-N8", PARSE_DONE, 1024, 0, false, false, 8},
        {"-N 4", PARSE_DONE, 1024, 0, false, false, 4},
        {"-N0", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-N1025", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-N", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-N4x", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-N-1", PARSE_OUT_OF_RANGE, 1024, 0},
        {"-n4", PARSE_UNKNOWN, 1024, 0},
    };
    for (const Case& c : cases) {
        // One argument a row, hence the fixed count of 2. The argument named as bad is not
        // compared in this table.
        const char* argv[] = {"ratewire", c.argument};
        settings_reset();
        const char* bad_argument = nullptr;
        EXPECT_EQ(parse_arguments(2, argv, &bad_argument), c.outcome) << c.argument;
        EXPECT_EQ(settings.piece_bytes, c.piece_bytes) << c.argument;
        EXPECT_EQ(settings.seconds, c.seconds) << c.argument;
        EXPECT_EQ(settings.json_output, c.json_output) << c.argument;
        EXPECT_EQ(settings.ipv6_only, c.ipv6_only) << c.argument;
        EXPECT_EQ(settings.connections, c.connections) << c.argument;
    }
}

// -d and -R contradict, in either order; a server's -m and -t cap what its
// clients ask only when given, so the parse marks them.
TEST(ParseArguments, BothWaysAgainstReverseAndTheOptionsGiven)
{
    struct Case {
        std::vector<const char*> arguments;
        ParseOutcome outcome;
        // The later of the two contradicting options is named, because the conflict is found only
        // when the second one is read.
        const char* bad_argument;
        // True in both refused rows: -d is recorded even when it is the option that causes the
        // conflict, unlike a number out of range, which is not stored.
        bool both_ways;
        // Needed because the value alone can't tell: -m100 equals the default of 100, and -t0 the
        // default of 0, yet both count as given.
        bool megabytes_given;
        bool seconds_given;
    };
    const Case cases[] = {
        {{"-d", "host"}, PARSE_DONE, nullptr, true, false, false},
        {{"-duplex", "-m5", "-t3"}, PARSE_DONE, nullptr, true, true, true},
        {{"-R", "-d"}, PARSE_OUT_OF_RANGE, "-d", true, false, false},
        {{"-d", "-R"}, PARSE_OUT_OF_RANGE, "-R", true, false, false},
        {{"-m100", "host"}, PARSE_DONE, nullptr, false, true, false},
        {{"-t0"}, PARSE_DONE, nullptr, false, false, true},
        {{"-s"}, PARSE_DONE, nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"ratewire"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Clears the marks as well. Without it the second row, which sets all three, would leave
        // megabytes_given true for the -R -d row.
        settings_reset();
        const char* bad_argument = nullptr;
        EXPECT_EQ(parse_arguments(static_cast<int>(argv.size()), argv.data(), &bad_argument),
                  c.outcome);
        // Two null pointers compare as equal here, so rows that succeed need no branch of their
        // own.
        EXPECT_STREQ(bad_argument, c.bad_argument);
        EXPECT_EQ(settings.both_ways, c.both_ways);
        EXPECT_EQ(settings.megabytes_given, c.megabytes_given);
        EXPECT_EQ(settings.seconds_given, c.seconds_given);
    }
}

TEST(ParseNumber, SignedThirtyTwoBitsWithoutWrapping)
{
    // value counts only where fits is true; the number in the other rows is a filler.
    struct Case {
        const char* text;
        bool fits;
        std::int32_t value;
    };
    // True means only that nothing overflowed, not that a number was found: "+-5" takes the plus,
    // stops at the minus with no digits read, and gives 0. In " - 5" the leading blank is skipped,
    // but the one after the sign ends the number. The two limits and their neighbours show that
    // the negative side reaches one further than the positive.
    const Case cases[] = {
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"00000000000000000000000000012", true, 12},  // leading zeros are no overflow
        {"99999999999999999999999999999", false, 0},
        {"+-5", true, 0},  // one sign only, then no digits
        {" - 5", true, 0},
        {"", true, 0},
    };
    for (const Case& c : cases) {
        // No row expects -77, so a call that reports success without storing a value fails the
        // comparison.
        std::int32_t value = -77;
        EXPECT_EQ(parse_number(c.text, &value), c.fits) << c.text;
        // After an overflow the stored value is left unchecked, so callers should not rely on it.
        if (c.fits) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ProgramName, IsTheTextAfterTheLastBackslash)
{
    // Only a backslash separates: the path with forward slashes is kept whole, as is a name with
    // no separator. A path that ends in a backslash leaves an empty name.
    const char* const cases[][2] = {
        {"C:\\tools\\x.exe", "x.exe"},
        {"./build/ratewire", "./build/ratewire"},
        {"ratewire", "ratewire"},
        {"trailing\\", ""},
    };
    for (const auto& c : cases) {
        settings_set_program_name(c[0]);
        EXPECT_EQ(settings.program_name, c[1]);
    }
}

// -L asks for the latency probes, alone or as its word; -l is the piece
// size, not it (and -L4K is unknown, as the piece table says).
TEST(ParseArguments, LatencyIsCapitalL)
{
    // Both settings are compared in each row, so that -L is seen to leave the piece size at 1024,
    // and -l4K to set 4096 without turning the probes on.
    const struct {
        const char* argument;
        bool latency;
        std::int32_t piece_bytes;
    } cases[] = {
        {"-L", true, 1024},
        {"-Latency", true, 1024},
        {"-l4K", false, 4096},
        {"host", false, 1024},
    };
    for (const auto& c : cases) {
        const char* argv[] = {"ratewire", c.argument};
        settings_reset();
        const char* bad_argument = nullptr;
        // Each row here parses successfully, so the table has no column for the outcome.
        EXPECT_EQ(parse_arguments(2, argv, &bad_argument), PARSE_DONE) << c.argument;
        EXPECT_EQ(settings.latency, c.latency) << c.argument;
        EXPECT_EQ(settings.piece_bytes, c.piece_bytes) << c.argument;
    }
}

"""The usage, unknown-parameter and invalid-value screens, byte for byte."""
import os
import unittest

from harness import PROGRAM, WINDOWS, run

# The program's name in its argument vector, shown on the screens. Wine names
# the program by its Windows path, which ends in the file name after a backslash.
NAME = os.path.basename(PROGRAM) if WINDOWS else "rw"
TITLE = ("Ratewire 1.0 - for everyone who has waited on a slow link\n"
         "Measures the throughput of one TCP connection between two machines.\n")


def usage(port=4455, megabytes=100, name=NAME, seconds=0, piece_bytes=1024, connections=1,
          bind="any", window="the system's", congestion="the system's", dscp=0,
          pace="0 (no limit)", interval="1", unit="bytes", omit=0):
    return (TITLE +
            "Usage: %s [options] [Remote host]\n" % name +
            "  -Pn     Port number. Default port is %d\n" % port +
            "  -server Server mode. (Default is client)\n"
            "  -mn     Megabytes to transfer. Default is %d\n" % megabytes +
            "  -tn     Seconds to transfer, in place of -m when above 0. Default is %d\n" % seconds +
            "  -ln     Bytes per send and receive (suffix K or M). Default is %d\n" % piece_bytes +
            "  -Nn     Connections at once: clients served, or streams sent. Default is %d\n" %
            connections +
            "  -json   JSON lines instead of text on standard output\n"
            "  -6      IPv6 only\n"
            "  -R      Reverse: the server sends and the client receives\n"
            "  -d      Both directions at once on each connection\n"
            "  -u      UDP: datagrams at the rate of -b; loss, jitter, order\n"
            "  -Z      Zero copy: send the buffer's pages without copying them\n"
            "  -Baddr  Local address to listen on or connect from. Default is %s\n" % bind +
            "  -wn     Socket buffers, each way (suffix K or M). Default is %s\n" % window +
            "  -Cname  TCP congestion control. Default is %s\n" % congestion +
            "  -Qn     DSCP of every packet, 0 to 63. Default is %d\n" % dscp +
            "  -bn     Bits per second to send (suffix k, m or g). Default is %s\n" % pace +
            "  -in     Seconds between reports, 0.1 to 60. Default is %s\n" % interval +
            "  -fu     Text rates in bits/s: -fk, -fm or -fg. Default is %s\n" % unit +
            "  -On     Seconds at each connection's start not counted. Default is %d\n" % omit +
            "  -L      Latency: round trips measured before and while data moves\n"
            "Note: 'n' represents a number.\n")


def unknown(argument, name=NAME):
    return TITLE + "%s: Unknown parameter\n" % argument + 'Use "%s -help" for options.' % name


def out_of_range(argument):
    return TITLE + "%s: Value out of range\n" % argument + 'Use "%s -help" for options.' % NAME


CASES = [
    # arguments, standard error
    ([], usage()),
    (["-h"], usage()),
    (["-help"], usage()),
    (["-hx"], usage()),
    (["-?"], usage()),
    (["-?x"], usage()),
    (["-p99", "-h"], usage(port=99)),
    (["-h", "-p99"], usage()),
    (["-m7", "-p1", "-?", "-x"], usage(port=1, megabytes=7)),
    (["-m5", "-m"], usage(megabytes=0)),  # no digits give 0; no host: usage
    (["-t30", "-l128K", "-h"], usage(seconds=30, piece_bytes=131072)),
    (["-l16M", "-t86400", "-?"], usage(seconds=86400, piece_bytes=16777216)),
    (["-h", "-t30"], usage()),
    ([""], usage()),                      # an empty host is no host
    (["hostA", "hostB"], unknown("hostB")),
    (["hostA", ""], unknown("")),
    (["-"], unknown("-")),
    (["--help"], unknown("--help")),
    (["-x"], unknown("-x")),
    (["-M5"], unknown("-M5")),
    (["-S"], unknown("-S")),
    (["-H"], unknown("-H")),
    (["-p1", "-q", "-h"], unknown("-q")),
    (["-p65536"], out_of_range("-p65536")),
    (["-p-1"], out_of_range("-p-1")),
    (["-P70000"], out_of_range("-P70000")),
    (["-m-1"], out_of_range("-m-1")),
    (["-d", "-R", "host"], out_of_range("-R")),  # they contradict
    (["-R", "-d", "host"], out_of_range("-d")),
    (["-m2147483648"], out_of_range("-m2147483648")),
    (["-m99999999999999999999", "-h"], out_of_range("-m99999999999999999999")),
    (["-l0"], out_of_range("-l0")),
    (["-l16385K", "-h"], out_of_range("-l16385K")),
    (["-l8589934592K"], out_of_range("-l8589934592K")),
    (["-t86401"], out_of_range("-t86401")),
    (["-L1K"], unknown("-L1K")),
    # The newer options read their numbers strictly; -m and -p as ever.
    (["-l1.5M"], out_of_range("-l1.5M")),
    (["-tfoo"], out_of_range("-tfoo")),
    (["-N64", "-h"], usage(connections=64)),
    (["-N1025"], out_of_range("-N1025")),
    (["-N4x"], out_of_range("-N4x")),
    (["-m10abc", "-p80x", "-h"], usage(port=80, megabytes=10)),
    # The screens stay text on standard error with JSON output asked for.
    (["-json", "-h"], usage()),
    (["-jx", "-m3", "-?"], usage(megabytes=3)),
    (["-json", "-p70000"], out_of_range("-p70000")),
    (["-json", "-J"], unknown("-J")),
    (["-6", "-h"], usage()),
    (["-6x", "-?"], usage()),
    # The options people reach for: each value in force on the screen...
    (["-B192.0.2.1", "-w256K", "-Cbbr", "-Q46", "-h"],
     usage(bind="192.0.2.1", window="262144", congestion="bbr", dscp=46)),
    (["-Bfe80::1%eth0", "-w1M", "-Q0", "-?"], usage(bind="fe80::1%eth0", window="1048576")),
    (["-b100m", "-i0.5", "-fm", "-O3", "-h"],
     usage(pace="100000000", interval="0.5", unit="Mbit/s", omit=3)),
    (["-b1500k", "-i60", "-fk", "-h"], usage(pace="1500000", interval="60", unit="kbit/s")),
    (["-b2g", "-i0.1", "-fg", "-O0", "-h"], usage(pace="2000000000", interval="0.1", unit="Gbit/s")),
    (["-b0", "-i12.3", "-h"], usage(interval="12.3")),
    (["-u", "-h"], usage(pace="1m")),
    (["-u", "-b0", "-h"], usage()),
    (["-u", "-d", "host"], out_of_range("-d")),  # datagrams go one way
    (["-d", "-u", "host"], out_of_range("-u")),
    (["-u", "-l19", "host"], out_of_range("-l19")),
    (["-l65508", "-u", "host"], out_of_range("-l65508")),
    (["-u", "-l65527", "-l2K", "host", "-6", "-l65528"], out_of_range("-l65528")),
    # ...and what each refuses.
    (["-B"], out_of_range("-B")),
    (["-Bnot an address", "host"], out_of_range("-Bnot an address")),
    (["-w0"], out_of_range("-w0")),
    (["-w1025M"], out_of_range("-w1025M")),
    (["-w64Kb"], out_of_range("-w64Kb")),
    (["-C"], out_of_range("-C")),
    (["-Cbbr;rm"], out_of_range("-Cbbr;rm")),
    (["-C" + "x" * 16], out_of_range("-C" + "x" * 16)),
    (["-Q64"], out_of_range("-Q64")),
    (["-Q-1"], out_of_range("-Q-1")),
    (["-Q4.5"], out_of_range("-Q4.5")),
    (["-b-1m"], out_of_range("-b-1m")),
    (["-b10M6"], out_of_range("-b10M6")),
    (["-b1.5m"], out_of_range("-b1.5m")),
    (["-b10t"], out_of_range("-b10t")),
    (["-i0"], out_of_range("-i0")),
    (["-i0.09"], out_of_range("-i0.09")),
    (["-i60.1"], out_of_range("-i60.1")),
    (["-i.5"], out_of_range("-i.5")),
    (["-i1."], out_of_range("-i1.")),
    (["-fM"], out_of_range("-fM")),
    (["-fmb"], out_of_range("-fmb")),
    (["-f"], out_of_range("-f")),
    (["-O-1"], out_of_range("-O-1")),
    (["-O86401"], out_of_range("-O86401")),
    (["-O2s"], out_of_range("-O2s")),
    # A timed client that would leave out all its seconds; a server may omit any.
    (["-O2", "-t2", "host"], out_of_range("-O2")),
    (["-t5", "-O9", "-O5", "-R", "host"], out_of_range("-O5")),
    (["-u", "-O10", "host"], out_of_range("-O10")),
    (["-s", "-O30", "-h"], usage(omit=30)),
    # A download of nothing, which the hello cannot ask for; -t in its place.
    (["-R", "-m0", "host"], out_of_range("-m0")),
    (["-m5", "-R", "-m0", "-t0", "host"], out_of_range("-m0")),
]


class Screens(unittest.TestCase):
    def test_each_screen_is_exact_on_standard_error_with_status_minus_one(self):
        for arguments, expected in CASES:
            with self.subTest(arguments=arguments):
                status, stdout, stderr = run(arguments, argv0=NAME)
                self.assertEqual(stderr, expected)
                self.assertEqual(stdout, "")
                self.assertEqual(status, 255)

    @unittest.skipIf(WINDOWS, "Wine sets the argument vector's first element itself")
    def test_program_name_is_the_text_after_the_last_backslash(self):
        for argv0, name in [("C:\\tools\\x.exe", "x.exe"), ("./bin/ratewire", "./bin/ratewire")]:
            with self.subTest(argv0=argv0):
                status, _, stderr = run(["-h"], argv0=argv0)
                self.assertEqual(stderr, usage(name=name))
                status, _, stderr = run(["-z"], argv0=argv0)
                self.assertEqual(stderr, unknown("-z", name=name))


if __name__ == "__main__":
    unittest.main()

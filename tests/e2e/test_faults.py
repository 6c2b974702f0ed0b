"""The fault suite: whatever the network and the command line throw at it, the
program ends in an honest outcome, and a server keeps serving.

FAULTS is the table: each row names a scenario (a method below that causes
the fault and returns the exit status, None while the process still runs,
and the output that matters), what that output must be, the exit status,
and whether the server goes on to serve the next client in full.
"""
import contextlib
import os
import re
import socket
import string
import tempfile
import threading
import time
import unittest

from harness import (CLIENT_BANNER, IDLE_LIMIT, INTERRUPTED_STATUS, OFFLINE, PROGRESS_LINES,
                     RESET_ON_CLOSE, SEND_TO_A_GONE_PEER, SERVER_BANNER, TIMEOUT, WAITING,
                     WINDOWS, RatewireTest, console_text, error_code, free_port, run,
                     send_and_close, silent_listener, sink, summary_pattern)
from test_command_line import NAME, out_of_range, unknown, usage

CONNECTED = re.escape(WAITING + "\nClient connected from 127.0.0.1\n")


def served(kilobytes):
    """One client's whole cycle in the server's output."""
    return CONNECTED + PROGRESS_LINES + summary_pattern("Client disconnected.", kilobytes)


SERVED = served(r"\d+")
RECV_TIMED_OUT = r"\nERROR - recv\(\) failed %d\.\n" % error_code("ETIMEDOUT")
RECV_RESET = r"\nERROR - recv\(\) failed %d\.\n" % error_code("ECONNRESET")
if WINDOWS:
    # Wine's recv returns 0 for a reset, as for a close; Windows gives WSAECONNRESET.
    RECV_RESET = "(?:%s)?" % RECV_RESET
# The client's data all sent, the sink resets before reading it: the wait for
# the close sees the reset (or, were the client still sending, the send does).
GONE_BEFORE_READING_ALL = r"\nERROR - (?:recv|send)\(\) failed %d\.\n$" % error_code("ECONNRESET")
BIG_MEGABYTES = 4100  # past 4 GiB: 4,299,161,600 bytes
BIG_KILOBYTES = BIG_MEGABYTES * 1024


def descriptors_and_resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return len(os.listdir("/proc/%d/fd" % pid)), rss


FAULTS = [
    # scenario, output (regular expression), exit status, server keeps serving
    # At most the 200 Kb the client sent.
    ("reset_in_mid_transfer",
     CONNECTED + PROGRESS_LINES + RECV_RESET +
     summary_pattern("Client disconnected.", r"(?:200|1?\d?\d)") +
     re.escape(WAITING) + "$", None, True),
    ("client_killed_in_mid_transfer",
     CONNECTED + PROGRESS_LINES + r"\nERROR - recv\(\) failed 104\.\n" +
     summary_pattern("Client disconnected.", r"\d+") +
     re.escape(WAITING) + "$", None, True),
    ("connect_and_close_at_once",
     CONNECTED + summary_pattern("Client disconnected.", 0) + re.escape(WAITING) + "$", None, True),
    ("two_thousand_connect_and_close", "(?:" + SERVED + "){2000}" + re.escape(WAITING) + "$",
     None, True),
    ("silent_client_given_up_and_the_queue_served",
     CONNECTED + RECV_TIMED_OUT + summary_pattern("Client disconnected.", 0) +
     served(1) + served(2) + re.escape(WAITING) + "$", None, True),
    ("server_killed_in_mid_transfer",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     SEND_TO_A_GONE_PEER, 255, False),
    ("sink_resets_in_mid_transfer",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     SEND_TO_A_GONE_PEER, 255, False),
    ("sink_resets_after_the_last_send",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     GONE_BEFORE_READING_ALL, 255, False),
    ("sink_never_reads",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     r"\nERROR - send\(\) failed %d\.\n$" % error_code("ETIMEDOUT"), 255, False),
    ("ctrl_c_in_mid_transfer_with_output_to_a_file",
     "^" + re.escape(SERVER_BANNER) + served(5) + served(7) + CONNECTED + "$",
     INTERRUPTED_STATUS, False),
    ("restart_after_ctrl_c_with_time_wait", "^" + re.escape(SERVER_BANNER + WAITING) + "$",
     None, True),
    ("second_live_server_on_the_port",
     "^" + re.escape(SERVER_BANNER + "ERROR: Failed to bind() listening socket %d).\n" %
                     error_code("EADDRINUSE")) + "$", 255, True),
    # A download whose server dies reads as failed, never as a short success.
    ("server_killed_in_mid_download",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     r"\nERROR - recv\(\) failed %d\.\n$" % error_code("ECONNRESET"), 255, False),
    # -t is a deadline: queued behind a silent client, the send is given up
    # at 2 s, and the honest ending waits its 10 s for a close that never comes.
    ("timed_send_queued_behind_a_silent_client",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     summary_pattern("Done.", r"\d+") + "$", 0, False),
    # Three timed streams against a server of one client at a time: all
    # end, and the client says after its figures that they were served in turn.
    ("timed_streams_against_a_one_at_a_time_server",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     r"(?:\nStream \d: \d+ Kb transferred in \d+\.\d\d seconds\.){3}" +
     summary_pattern("Done.", r"\d+") + re.escape(
         "\nERROR: The server served these streams one after another; start it with -N3 to "
         "serve them at once.\n") + "$", 255, True),
    # A download that gets nothing measured nothing.
    ("download_from_a_server_that_does_not_send",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" +
     summary_pattern("Done.", 0) + re.escape("\nERROR: Nothing was received.\n") + "$", 255, False),
    ("transfer_past_four_gigabytes",
     "^" + re.escape(CLIENT_BANNER) + "Connecting to .* Connected!\n" + PROGRESS_LINES +
     summary_pattern("Done.", BIG_KILOBYTES) + "$", 0, True),
]

# Rows the Windows build skips under Wine, and why.
NOT_UNDER_WINE = {
    "two_thousand_connect_and_close": "it measures the Linux process's descriptors and memory",
    "transfer_past_four_gigabytes": "Wine moves about 10 MB/s: 4 GiB would take minutes",
    "sink_resets_after_the_last_send": "Wine's recv reports a reset as a close",
    "client_killed_in_mid_transfer": "a Wine program killed in a send may leave its socket open",
    "server_killed_in_mid_download": "Wine's recv reports a reset as a close",
}


# The rows that wait out an idle limit, a minute or more each: each runs in a
# class of its own, which CTest runs beside the others.
IDLE_ROWS = ("silent_client_given_up_and_the_queue_served", "sink_never_reads")


class _FaultScenarios(RatewireTest):
    rows = ()  # the names of the rows of FAULTS that this class runs

    def test_fault_table(self):
        for name, expected, status, serves_on in FAULTS:
            if name not in self.rows:
                continue
            with self.subTest(fault=name):
                if WINDOWS and name in NOT_UNDER_WINE:
                    self.skipTest(NOT_UNDER_WINE[name])
                with contextlib.ExitStack() as cleanup:
                    self.cleanup = cleanup
                    got_status, output, server, port = getattr(self, name)()
                    self.assertRegex(output, expected)
                    self.assertEqual(got_status, status)
                    if serves_on:
                        self.assert_serves_next_client(server, port)

    def start_server_here(self, port=None, stdout=None):
        server, port = self.start_server(port, stdout)
        self.cleanup.callback(server.stop)
        return server, port

    def assert_serves_next_client(self, server, port):
        before = server.output.count("Client disconnected. 10 Kb")
        send_and_close(port, 10240)
        server.wait_for("Client disconnected. 10 Kb", before + 1)
        self.assertIsNone(server.process.poll())

    def output_after(self, server, waits):
        """The server's output from the banner on, once it waits for the waits-th time."""
        return server.wait_for(WAITING, waits)[len(SERVER_BANNER):]

    # The scenarios: each returns (exit status or None, output, server, port).

    def reset_in_mid_transfer(self):
        server, port = self.start_server_here()
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            server.wait_for("Client connected from")
            client.sendall(bytes(204800))
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
        return None, self.output_after(server, 2), server, port

    def client_killed_in_mid_transfer(self):
        server, port = self.start_server_here()
        client = self.start(["-m100000", "-p%d" % port, "127.0.0.1"])
        self.cleanup.callback(client.stop)
        server.wait_for("\r---> ")
        client.interrupt()
        return None, self.output_after(server, 2), server, port

    def connect_and_close_at_once(self):
        server, port = self.start_server_here()
        send_and_close(port, 0)
        return None, self.output_after(server, 2), server, port

    def two_thousand_connect_and_close(self):
        server, port = self.start_server_here()
        send_and_close(port, 0)
        server.wait_for(WAITING, 2)
        first = descriptors_and_resident_kb(server.process.pid)
        for waits in range(3, 2002):
            send_and_close(port, 0)
            server.wait_for(WAITING, waits)
        last = descriptors_and_resident_kb(server.process.pid)
        self.assertLessEqual(last[0], first[0], "open descriptors grew")
        self.assertLessEqual(last[1], first[1], "resident memory grew (kB)")
        return None, self.output_after(server, 2001), server, port

    def silent_client_given_up_and_the_queue_served(self):
        server, port = self.start_server_here()
        silent = self.cleanup.enter_context(
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        server.wait_for("Client connected from")
        # The first waits in the system's queue of one; the second, started
        # once the first is in, retries its connect until there is room.
        send_and_close(port, 1024)
        retrying = threading.Thread(target=send_and_close,
                                    args=(port, 2048, IDLE_LIMIT + TIMEOUT))
        retrying.start()
        output = server.wait_for(WAITING, 4, IDLE_LIMIT + TIMEOUT)[len(SERVER_BANNER):]
        retrying.join(TIMEOUT)
        silent.close()
        return server.process.poll(), output, server, port

    def server_killed_in_mid_transfer(self):
        server, port = self.start_server_here()
        client = self.start(["-m100000", "-p%d" % port, "127.0.0.1"])
        self.cleanup.callback(client.stop)
        server.wait_for("Client connected from")
        client.wait_for(" Connected!\n")
        server.process.kill()
        status, output = client.finish()
        return status, output, None, None

    def sink_resets_in_mid_transfer(self):
        port = free_port()
        receiver = sink(port, {}, reset_after=1048576)
        status, output, _ = run(["-m1000", "-p%d" % port, "127.0.0.1"])
        receiver.join(TIMEOUT)
        return status, output, None, None

    def sink_resets_after_the_last_send(self):
        port = free_port()
        receiver = sink(port, {}, reset_after=1, pause=0.5)
        status, output, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        receiver.join(TIMEOUT)
        self.assertNotIn("Done.", output)
        return status, output, None, None

    def sink_never_reads(self):
        listener = self.cleanup.enter_context(socket.socket())
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        client = self.start(["-m100000", "-p%d" % listener.getsockname()[1], "127.0.0.1"])
        self.cleanup.callback(client.stop)
        connection, _ = listener.accept()
        self.cleanup.enter_context(connection)
        # Its buffers fill, then no send can hand over a byte. Linux may still
        # grow the client's send buffer when a zero-window probe is answered,
        # up to a minute in: a send then takes a little more, and the limit
        # starts again.
        status, output = client.finish(3 * IDLE_LIMIT + TIMEOUT)
        return status, output, None, None

    def ctrl_c_in_mid_transfer_with_output_to_a_file(self):
        log = self.cleanup.enter_context(tempfile.TemporaryFile())
        # pread leaves the file offset, which the server shares, where it is.
        read = lambda: os.pread(log.fileno(), 1 << 20, 0)
        server, port = self.start_server_here(stdout=log)
        for count, byte_count in enumerate((5120, 7168), 1):
            send_and_close(port, byte_count)
            deadline = time.monotonic() + TIMEOUT
            while read().count(b"Client disconnected.") < count:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            client.sendall(bytes(4096))
            time.sleep(0.2)
            status = server.interrupt()
        return status, console_text(read()), None, None

    def restart_after_ctrl_c_with_time_wait(self):
        server, port = self.start_server_here()
        # A connection open when the server dies leaves the server's end in TIME_WAIT.
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            server.wait_for("Client connected from")
            self.assertEqual(server.interrupt(), INTERRUPTED_STATUS)
            self.assertEqual(client.recv(1), b"")
        again, _ = self.start_server_here(port)
        return None, again.output, again, port

    def server_killed_in_mid_download(self):
        server, port = self.start_server_here()
        server.stop()
        server = self.start(["-s", "-R", "-m100000", "-p%d" % port])
        server.wait_for(WAITING)
        client = self.start(["-R", "-p%d" % port, "127.0.0.1"])
        self.cleanup.callback(client.stop)
        client.wait_for("\r---> ")
        server.process.kill()
        status, output = client.finish()
        return status, output, None, None

    def timed_send_queued_behind_a_silent_client(self):
        server, port = self.start_server_here()
        silent = self.cleanup.enter_context(
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        server.wait_for("Client connected from")
        started = time.monotonic()
        status, output, _ = run(["-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertLess(time.monotonic() - started, 2 + 10 + 5)
        silent.close()
        return status, output, server, port

    def timed_streams_against_a_one_at_a_time_server(self):
        server, port = self.start_server_here()
        started = time.monotonic()
        status, output, _ = run(["-N3", "-t2", "-p%d" % port, "127.0.0.1"])
        # The third connect waits for the system's next try, a second or three.
        self.assertLess(time.monotonic() - started, 2 * 3 + 5 + 5)
        self.assertEqual(server.wait_for("Client disconnected.", 3).count("Client connected"), 3)
        return status, output, server, port

    def download_from_a_server_that_does_not_send(self):
        port = silent_listener(self)
        started = time.monotonic()
        status, output, stderr = run(["-R", "-t3", "-p%d" % port, "127.0.0.1"])
        self.assertLess(time.monotonic() - started, 3 + 10 + 5)
        self.assertIn("Nothing received yet", stderr)
        return status, output, None, None

    def second_live_server_on_the_port(self):
        server, port = self.start_server_here()
        status, output, stderr = run(["-s", "-p%d" % port])
        # Beside the line, what the code means.
        self.assertRegex(stderr, r"^  \(.+\)\n$")
        return status, output, server, port

    def transfer_past_four_gigabytes(self):
        server, port = self.start_server_here()
        status, output, _ = run(["-m%d" % BIG_MEGABYTES, "-p%d" % port, "127.0.0.1"], timeout=600)
        server.wait_for("Client disconnected. %d Kb" % BIG_KILOBYTES)
        return status, output, server, port


class Faults(_FaultScenarios):
    rows = [row[0] for row in FAULTS if row[0] not in IDLE_ROWS]


class SilentClientFault(_FaultScenarios):  # slow
    rows = [IDLE_ROWS[0]]


class SinkNeverReadsFault(_FaultScenarios):  # slow
    rows = [IDLE_ROWS[1]]


# A Windows command line holds at most 32,767 characters.
LONG = 30000 if WINDOWS else 100000
LONG_HOST = "h" * LONG
BAD_ARGUMENTS = [
    # arguments, standard error, standard output (None: empty; a string: a pattern), status
    ([LONG_HOST], "", "^" + re.escape(CLIENT_BANNER + "ERROR: Host lookup to '%s' failed " %
                                      LONG_HOST) + r"\d+\)\.\n$", 255),
    (["-x" + "y" * LONG], unknown("-x" + "y" * LONG), None, 255),
    (["-m" + "9" * 5000], out_of_range("-m" + "9" * 5000), None, 255),
    (["-p" + "0" * 5000 + "80", "-h"], usage(port=80), None, 255),
    (["-p\v80", "-h"], usage(port=80), None, 255),
    (["-\x01"], unknown("-\x01"), None, 255),
    (["host\x1b[2J", "-\x7f"], unknown("-\x7f"), None, 255),
]
# Every printable character as an option letter, with -h after it: the
# letters that take a number or select a mode leave the parse to -h.
for letter in string.printable[:95]:
    argument = "-" + letter
    if letter in "?h":
        BAD_ARGUMENTS.append(([argument], usage(), None, 255))
    elif letter in "6djmpPRsZuL":
        BAD_ARGUMENTS.append(([argument, "-h"], usage(port=0 if letter in "pP" else 4455,
                                                      megabytes=0 if letter == "m" else 100,
                                                      pace="1m" if letter == "u" else
                                                      "0 (no limit)"),
                              None, 255))
    elif letter in "lNtBwCQbifO":  # read strictly: a value must follow
        BAD_ARGUMENTS.append(([argument, "-h"], out_of_range(argument), None, 255))
    else:
        BAD_ARGUMENTS.append(([argument, "-h"], unknown(argument), None, 255))

# Bytes that are no text in UTF-8 reach the program as they are (not under
# Wine, which converts the argument vector to a Windows code page).
RAW_BAD_ARGUMENTS = [
    ([b"-\xff\xfe"], unknown("-\xff\xfe"), None, 255),
    ([b"\xc3\x28", b"\xa0\xa1"], unknown("\xa0\xa1"), None, 255),
    ([b"\xed\xa0\x80"], "", "^" + re.escape(CLIENT_BANNER + "ERROR: Host lookup to '\xed\xa0\x80' "
                                            "failed ") + r"\d+\)\.\n$", 255),
]


class BadArguments(unittest.TestCase):
    def test_each_ends_in_a_defined_screen_or_message(self):
        cases = BAD_ARGUMENTS + ([] if WINDOWS else RAW_BAD_ARGUMENTS)
        for arguments, stderr, stdout, status in cases:
            with self.subTest(arguments=[a[:40] for a in arguments]):
                # Without a network: a host argument fails its lookup at once.
                if WINDOWS:
                    got = run(arguments)
                else:
                    got = run(arguments, argv0=NAME) if stdout is None else \
                        run(arguments, wrapper=[OFFLINE])
                got_status, got_stdout, got_stderr = got
                self.assertEqual(got_status, status)
                if stdout is None:
                    self.assertEqual((got_stdout, got_stderr), ("", stderr))
                else:
                    self.assertRegex(got_stdout, stdout)


if __name__ == "__main__":
    unittest.main()

"""-R: the server sends and the client receives, over 127.0.0.1, against each
other, against netcat, and against an end that was not given -R."""
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (CLIENT_BANNER, HELLO_MAGIC as MAGIC, PROGRESS_LINES, SERVER_BANNER, TIMEOUT,
                     WAITING, WINDOWS, RatewireTest, console_text, free_port, hello, run,
                     silent_listener, summary_pattern, wait_until_listening)

HINT = ("Nothing received yet: the server is busy with another client, or does not answer "
        "requests to send (is it a Ratewire server?).\n")
CLIENT_IS_SENDING = "\nERROR: The client is sending; start it with -R.\n"


def served(kilobytes):
    return (re.escape(WAITING + "\nClient connected from 127.0.0.1\n") + PROGRESS_LINES +
            summary_pattern("Client disconnected.", kilobytes))


def received(port, kilobytes):
    """A receiving client's whole output."""
    return ("^" + re.escape(CLIENT_BANNER + "Connecting to 127.0.0.1 port %d... Connected!\n" %
                            port) + PROGRESS_LINES + summary_pattern("Done.", kilobytes) + "$")


def json_bytes(stdout):
    return json.loads(stdout.splitlines()[-1])["bytes"]


class Reverse(RatewireTest):
    def test_both_ends_count_the_amount_exactly_with_pieces_of_their_own(self):
        # 3 MiB in 1000-byte pieces ends in a piece of 728.
        server, port = self.start_server(arguments=["-R", "-m3", "-l1000"])
        status, stdout, stderr = run(["-R", "-json", "-l4K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(json.loads(stdout.splitlines()[0])["direction"], "receive")
        self.assertEqual(json_bytes(stdout), 3 * 1048576)
        status, stdout, _ = run(["-R", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, received(port, 3072))
        self.assertRegex(server.wait_for(WAITING, 3),
                         "^" + re.escape(SERVER_BANNER) + served(3072) * 2 + re.escape(WAITING) +
                         "$")

    def test_a_timed_run_sends_for_its_seconds_and_both_ends_agree(self):
        server, port = self.start_server(arguments=["-R", "-t2", "-l64K"])
        status, stdout, _ = run(["-R", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        kilobytes, seconds = re.search(r"Done\. (\d+) Kb transferred in ([\d.]+) seconds",
                                       stdout).groups()
        self.assertGreaterEqual(float(seconds), 2.0)
        self.assertLess(float(seconds), 4.0)
        self.assertIn("Client disconnected. %s Kb" % kilobytes, server.wait_for(WAITING, 2))

    def test_a_source_that_never_ends_is_counted_for_the_time_then_reset(self):
        # The time is in the hello, for a server to end by; a source that
        # ignores it is given a second past the time to end, then reset.
        for streams in (1, 2):
            with self.subTest(streams=streams):
                listener = socket.socket()
                self.addCleanup(listener.close)
                listener.bind(("127.0.0.1", 0))
                listener.listen(streams)
                listener.settimeout(TIMEOUT)
                ended = []

                def endless(connection):
                    with connection:
                        piece = bytes(65536)
                        try:
                            while True:
                                connection.sendall(piece)
                        except OSError as error:
                            ended.append(type(error))

                def accept_all():
                    for _ in range(streams):
                        connection, _ = listener.accept()
                        threading.Thread(target=endless, args=(connection,), daemon=True).start()

                accepting = threading.Thread(target=accept_all, daemon=True)
                accepting.start()
                started = time.monotonic()
                status, stdout, _ = run(["-R", "-t2", "-l64K", "-N%d" % streams,
                                         "-p%d" % listener.getsockname()[1], "127.0.0.1"])
                self.assertLess(time.monotonic() - started, 4)
                self.assertEqual(status, 0)
                seconds = re.search(r"Done\. \d+ Kb transferred in (\d+\.\d\d) seconds\.\n\n\n$",
                                    stdout).group(1)
                self.assertTrue(2.0 <= float(seconds) <= 2.6, seconds)
                deadline = time.monotonic() + TIMEOUT
                while len(ended) < streams and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(ended, [ConnectionResetError] * streams)

    def test_a_client_that_sends_to_a_reverse_server_is_told_and_the_next_is_served(self):
        server, port = self.start_server(arguments=["-R", "-m2"])
        started = time.monotonic()
        run(["-m100", "-p%d" % port, "127.0.0.1"])
        output = server.wait_for(WAITING, 2)
        self.assertLess(time.monotonic() - started, 5)
        self.assertRegex(output, re.escape(WAITING + "\nClient connected from 127.0.0.1\n") +
                         PROGRESS_LINES + re.escape(CLIENT_IS_SENDING) +
                         summary_pattern("Client disconnected.", r"\d+") + re.escape(WAITING) +
                         "$")
        status, stdout, _ = run(["-R", "-p%d" % port, "127.0.0.1"])
        self.assertRegex(stdout, received(port, 2048))
        server.wait_for(WAITING, 3)

    def test_a_client_that_sent_a_little_and_waits_is_told_too(self):
        # Its data fits the buffers and its wait reads what comes: the
        # server finds the data when it waits for the close.
        server, port = self.start_server(arguments=["-R", "-m2"])
        run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertIn(CLIENT_IS_SENDING, server.wait_for(WAITING, 2))

    def test_a_receiving_client_of_a_server_that_does_not_send_is_told_once(self):
        port = silent_listener(self)
        client = self.start(["-R", "-p%d" % port, "127.0.0.1"])
        started = time.monotonic()
        ready, _, _ = select.select([client.process.stderr], [], [], TIMEOUT)
        self.assertTrue(ready)
        self.assertEqual(console_text(client.process.stderr.readline(), client.windows), HINT)
        self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertIsNone(client.process.poll(), "it goes on waiting")


def json_records(text):
    return [json.loads(line) for line in text.splitlines()]


class Requests(RatewireTest):
    """One server for every direction: a client's hello asks a server of any
    kind to send, and what begins otherwise is a plain client's data."""

    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, json_records(server.wait_for("\n"))[0]["port"]

    def test_a_request_is_served_as_asked_within_the_servers_own_caps(self):
        cases = [
            # server arguments, client arguments, bytes received (None: timed), at most s
            ([], ["-m3"], 3 * 1048576, 10),
            (["-R", "-m7"], ["-m3"], 3 * 1048576, 10),
            (["-N2"], ["-m3", "-l4K"], 3 * 1048576, 10),
            (["-R", "-m3"], [], 3 * 1048576, 10),   # asks nothing: the server's own
            (["-m2"], ["-m10"], 2 * 1048576, 10),   # the server's -m caps it
            ([], ["-t2", "-l64K"], None, 5),
            (["-t1"], ["-t30", "-l64K"], None, 4),  # the server's -t caps it
            (["-t1"], ["-m100000"], None, 4),
        ]
        for server_arguments, client_arguments, expected, most_seconds in cases:
            with self.subTest(server=server_arguments, client=client_arguments):
                server, port = self.json_server(server_arguments)
                started = time.monotonic()
                status, stdout, stderr = run(["-R", "-json", "-p%d" % port, "127.0.0.1"] +
                                             client_arguments)
                self.assertLess(time.monotonic() - started, most_seconds)
                self.assertEqual((status, stderr), (0, ""))
                got = json_bytes(stdout)
                if expected is not None:
                    self.assertEqual(got, expected)
                served = [r for r in json_records(server.wait_for('"summary"')) if
                          r["event"] == "summary"]
                self.assertEqual(served[0]["bytes"], got)
                server.stop()

    def test_data_that_is_no_hello_is_counted_whole_and_a_bad_hello_refused(self):
        server, port = self.json_server()
        cases = [
            # what the client sends, then closes; what the server counts (None: refused)
            (MAGIC[:3] + bytes(1000), 1003),           # part of the magic, then data
            (MAGIC[:4], 4),                            # fewer than 8 bytes in all
            (bytes(5000), 5000),                       # the plain client's zeros
            (MAGIC + b"x" * 40, None),                 # the magic, then no version 1
            (hello(version=2), None),
            (hello(mode=7), None),
            (hello(piece=0), None),
            (hello(piece=16777217), None),
            # Datagrams of 65527 bytes, which IPv6 alone carries, asked over IPv4.
            (MAGIC + struct.pack(">BBBBIQII", 1, 3, 0, 1, 65527, 0, 1000, 0) +
             struct.pack(">QIHH", 0, 1, 0, 0), None),
        ]
        for index, (sent, counted) in enumerate(cases, 1):
            with self.subTest(case=index):
                with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
                    client.sendall(sent)
                    client.shutdown(socket.SHUT_WR)
                    client.recv(1)
                # Each connection ends in its summary or its error.
                deadline = time.monotonic() + TIMEOUT
                while len([r for r in json_records(server.output)
                           if r["event"] in ("summary", "error")]) < index:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                last = json_records(server.output)[-1]
                if counted is None:
                    self.assertEqual((last["event"], last["call"], last["message"]),
                                     ("error", "hello", "ERROR: Bad request from 127.0.0.1."))
                else:
                    self.assertEqual((last["event"], last["bytes"]), ("summary", counted))
        self.assertIsNone(server.process.poll())

    def test_a_download_from_a_plain_server_in_text(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-R", "-m2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, received(port, 2048))
        self.assertRegex(server.wait_for(WAITING, 2), "^" + re.escape(SERVER_BANNER) + served(2048) +
                         re.escape(WAITING) + "$")


@unittest.skipUnless(shutil.which("nc"), "needs nc")
class WithNetcat(RatewireTest):
    def test_netcat_receives_exactly_what_a_reverse_server_sends(self):
        server, port = self.start_server(arguments=["-R", "-m5", "-l128K"])
        done = subprocess.run(["nc", "127.0.0.1", str(port)], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual(len(done.stdout), 5 * 1048576)
        self.assertIn("Client disconnected. 5120 Kb", server.wait_for(WAITING, 2))

    def test_a_reverse_client_counts_exactly_what_netcat_sends(self):
        port = free_port()
        with tempfile.TemporaryFile() as data:
            data.write(os.urandom(3 * 1048576 + 512))
            data.seek(0)
            # -N: close the connection at the end of the input.
            source = subprocess.Popen(["nc", "-N", "-l", "127.0.0.1", str(port)], stdin=data,
                                      stdout=subprocess.DEVNULL)
            self.addCleanup(source.wait, TIMEOUT)
            self.addCleanup(source.kill)
            wait_until_listening(port)
            status, stdout, _ = run(["-R", "-json", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertEqual(json_bytes(stdout), 3 * 1048576 + 512)


if __name__ == "__main__":
    unittest.main()

"""-R: the server sends and the client receives, over 127.0.0.1, against each
other, against netcat, and against an end that was not given -R."""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (CLIENT_BANNER, PROGRESS_LINES, SERVER_BANNER, TIMEOUT, WAITING, WINDOWS,
                     RatewireTest, console_text, free_port, run, summary_pattern,
                     wait_until_listening)

HINT = "Nothing received yet: the server sends only when started with -R.\n"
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

    def test_the_client_receives_for_at_most_its_time_from_a_source_that_never_ends(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)

        def endless():
            connection, _ = listener.accept()
            with connection:
                piece = bytes(65536)
                try:
                    while True:
                        connection.sendall(piece)
                except OSError:
                    pass  # the client closed

        source = threading.Thread(target=endless, daemon=True)
        source.start()
        started = time.monotonic()
        status, stdout, _ = run(["-R", "-t2", "-l64K", "-p%d" % listener.getsockname()[1],
                                 "127.0.0.1"])
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(status, 0)
        self.assertRegex(stdout, r"Done\. \d+ Kb transferred in 2\.\d\d seconds\.\n\n\n$")
        source.join(TIMEOUT)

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
        server, port = self.start_server()
        client = self.start(["-R", "-p%d" % port, "127.0.0.1"])
        started = time.monotonic()
        ready, _, _ = select.select([client.process.stderr], [], [], TIMEOUT)
        self.assertTrue(ready)
        self.assertEqual(console_text(client.process.stderr.readline(), client.windows), HINT)
        self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertIsNone(client.process.poll(), "it goes on waiting")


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

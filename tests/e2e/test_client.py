"""Client mode against Ratewire's server and against other TCP sinks, on 127.0.0.1."""
import re
import shutil
import subprocess
import socket
import tempfile
import threading
import time
import unittest

from harness import (CLIENT_BANNER, OFFLINE, PROGRESS_LINES, TIMEOUT, WAITING, WINDOWS,
                     RatewireTest, error_code, free_port, run, sink, summary_pattern,
                     wait_until_listening)



def listening_socket(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    return listener


def connected(port, address="127.0.0.1"):
    return CLIENT_BANNER + "Connecting to %s port %d... Connected!\n" % (address, port)


def transfer(port, kilobytes, address="127.0.0.1"):
    """A client's whole successful output, as a regular expression."""
    return ("^" + re.escape(connected(port, address)) + PROGRESS_LINES +
            summary_pattern("Done.", kilobytes) + "$")


class AgainstRatewire(RatewireTest):
    def test_default_transfer_is_100_megabytes_on_both_ends(self):
        server, port = self.start_server()
        status, stdout, stderr = run(["127.0.0.1", "-p%d" % port])
        self.assertEqual((status, stderr), (0, ""))
        self.assertRegex(stdout, transfer(port, 102400))
        self.assertRegex(server.wait_for(WAITING, 2),
                         summary_pattern("Client disconnected.", 102400) + re.escape(WAITING))

    def test_zero_megabytes_sends_nothing_and_succeeds(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-m0", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, transfer(port, 0))
        self.assertRegex(server.wait_for(WAITING, 2), summary_pattern("Client disconnected.", 0))

    def test_each_end_takes_its_own_piece_size_and_counts_stay_exact(self):
        # client options, server options, megabytes: budgets that are no
        # multiple of the client's piece end in a shorter last send.
        cases = [
            (["-l1M"], ["-l1000"], 3),
            (["-l1000"], [], 3),
            (["-l3333"], ["-l128K"], 5),
            # Under Wine a receive costs some 80 us: 1 MiB a byte at a time would
            # take 85 s.
            (["-l16M"], ["-l64" if WINDOWS else "-l1"], 1),
        ]
        for client_options, server_options, megabytes in cases:
            with self.subTest(client=client_options, server=server_options):
                server, port = self.start_server(arguments=server_options)
                status, stdout, _ = run(client_options + ["-m%d" % megabytes, "-p%d" % port,
                                                          "127.0.0.1"])
                self.assertEqual(status, 0)
                self.assertRegex(stdout, transfer(port, megabytes * 1024))
                self.assertRegex(server.wait_for(WAITING, 2),
                                 summary_pattern("Client disconnected.", megabytes * 1024))
                server.stop()

    def test_a_timed_run_sends_for_its_seconds(self):
        # A server that drains what is buffered at once, under Wine too.
        server, port = self.start_server(arguments=["-l64K"])
        client = self.start(["-t2", "-l64K", "-m1", "-p%d" % port, "127.0.0.1"])
        client.wait_for(" Connected!\n")
        connected = time.monotonic()
        status, stdout = client.finish()
        seconds = time.monotonic() - connected
        self.assertEqual(status, 0)
        self.assertRegex(stdout, transfer(port, r"\d+"))
        # Timed from when this reads the line, after the program's own start,
        # by a clock finer than the program's coarse tick (a few ms a step).
        self.assertTrue(1.99 <= seconds < 2.3, seconds)
        closing = re.search(r"Done\. (\d+) Kb transferred in (\d+\.\d\d) seconds", stdout)
        self.assertTrue(2.0 <= float(closing.group(2)) < 2.3, closing.group(2))
        # Far more than the -m1 it was given, and exactly what the server counted.
        self.assertGreater(int(closing.group(1)), 1024)
        self.assertIn("Client disconnected. %s Kb" % closing.group(1), server.wait_for(WAITING, 2))


class AgainstOtherSinks(RatewireTest):
    def test_a_plain_socket_sink_receives_exactly_what_the_client_says(self):
        port = free_port()
        counted = {}
        receiver = sink(port, counted)
        status, stdout, _ = run(["-m3", "-p%d" % port, "localhost"])
        receiver.join(TIMEOUT)
        self.assertEqual(status, 0)
        self.assertRegex(stdout, transfer(port, 3072))
        self.assertEqual(counted["bytes"], 3 * 1048576)

    @unittest.skipUnless(shutil.which("nc"), "needs nc")
    def test_a_plain_socket_sink_receives_exactly_a_budget_that_is_no_multiple_of_the_piece(self):
        port = free_port()
        counted = {}
        receiver = sink(port, counted)
        status, _, _ = run(["-m3", "-l1000", "-p%d" % port, "127.0.0.1"])
        receiver.join(TIMEOUT)
        self.assertEqual(status, 0)
        self.assertEqual(counted["bytes"], 3 * 1048576)

    def test_netcat_receives_exactly_what_the_client_says(self):
        port = free_port()
        listener = subprocess.Popen(["nc", "-l", "127.0.0.1", str(port)], stdout=subprocess.PIPE)
        self.addCleanup(listener.kill)
        self.addCleanup(listener.stdout.close)
        wait_until_listening(port)
        status, _, _ = run(["-m2", "-p%d" % port, "127.1"])
        received = listener.stdout.read()
        self.assertEqual(status, 0)
        self.assertEqual(len(received), 2 * 1048576)
        self.assertEqual(received.count(0), len(received))

    def test_a_slow_sink_is_measured_at_its_own_rate(self):
        # About 4 MB/s: 16 KiB, then a pause. The client's buffers and the
        # sink's hold megabytes, which it once counted as sent at once.
        port = free_port()
        listener = listening_socket(port)
        measured = {}

        def serve():
            with listener:
                connection, _ = listener.accept()
                with connection:
                    started, total = time.monotonic(), 0
                    while True:
                        data = connection.recv(16384)
                        if not data:
                            break
                        total += len(data)
                        time.sleep(0.004)
                    measured["rate"] = total / (time.monotonic() - started)

        receiver = threading.Thread(target=serve, daemon=True)
        receiver.start()
        status, stdout, _ = run(["-m8", "-p%d" % port, "127.0.0.1"])
        receiver.join(TIMEOUT)
        self.assertEqual(status, 0)
        self.assertRegex(stdout, transfer(port, 8192))
        average = float(re.search(r"\nAvrg CPS +([\d.]+)", stdout).group(1))
        self.assertLess(abs(average - measured["rate"]) / measured["rate"], 0.05,
                        (average, measured["rate"]))

    def test_a_sink_that_never_closes_is_given_ten_seconds(self):
        port = free_port()
        listener = listening_socket(port)
        drained = threading.Event()

        def serve():
            with listener:
                connection, _ = listener.accept()
                with connection:
                    while connection.recv(65536):
                        pass
                    drained.set()
                    time.sleep(TIMEOUT)  # open until the test ends

        threading.Thread(target=serve, daemon=True).start()
        client = self.start(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertTrue(drained.wait(TIMEOUT))
        since_drained = time.monotonic()
        status, stdout = client.finish()
        waited = time.monotonic() - since_drained
        self.assertEqual(status, 0)
        self.assertRegex(stdout, transfer(port, 1024))
        self.assertTrue(9.5 < waited < 12, waited)
        # Timed to its last acknowledgement, not to the end of the wait.
        seconds = float(re.search(r"Done\. 1024 Kb transferred in (\d+\.\d\d)", stdout).group(1))
        self.assertLess(seconds, 5)

    @unittest.skipIf(WINDOWS, "the Windows programs cannot tell what was acknowledged")
    def test_a_slow_sink_that_never_closes_is_counted_as_far_as_it_acknowledged(self):
        port = free_port()
        listener = listening_socket(port)
        # A small window, so that what is acknowledged is close behind what is read.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        read = {"bytes": 0}
        done = threading.Event()

        def serve():
            with listener:
                connection, _ = listener.accept()
                with connection:
                    while not done.is_set():  # 80 KiB a second, open until the client ends
                        read["bytes"] += len(connection.recv(8192))
                        time.sleep(0.1)

        threading.Thread(target=serve, daemon=True).start()
        status, stdout, _ = run(["-m2", "-p%d" % port, "127.0.0.1"])
        read_kilobytes = read["bytes"] // 1024
        done.set()
        self.assertEqual(status, 0, stdout)
        found = re.search(r"\nAvrg CPS +([\d.]+) .*\n.*\nDone\. (\d+) Kb transferred in "
                          r"(\d+\.\d\d) seconds\.\n", stdout)
        average, kilobytes, seconds = float(found[1]), int(found[2]), float(found[3])
        # Not the 2048 Kb handed to the kernel at once, nor in no time.
        self.assertTrue(read_kilobytes - 16 <= kilobytes <= read_kilobytes + 256,
                        (kilobytes, read_kilobytes))
        self.assertGreater(seconds, 9)
        self.assertLess(average, 2 * 80 * 1024)


def run_with_hosts(arguments, hosts_text, network=True):
    """Runs the program with a hosts file of its own, in a mount namespace
    (and without network, a namespace of its own with lo alone): the lookup
    lists the addresses in the file's order."""
    with tempfile.NamedTemporaryFile("w", suffix=".hosts") as hosts:
        hosts.write(hosts_text)
        hosts.flush()
        script = 'mount --bind "$0" /etc/hosts && ip link set lo up && exec "$@"'
        namespaces = ["-m"] if network else ["-m", "-n"]
        return run(arguments, wrapper=["unshare"] + namespaces + ["sh", "-c", script, hosts.name])


class Failures(unittest.TestCase):
    def test_refused_connection(self):
        port = free_port()
        status, stdout, stderr = run(["-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 255)
        self.assertEqual(stdout, CLIENT_BANNER + "Connecting to 127.0.0.1 port %d...\n"
                         "ERROR: Failed to connect() socket %d).\n" %
                         (port, error_code("ECONNREFUSED")))
        # The code's meaning, in the system's own words.
        self.assertRegex(stderr, r"^  \(Connection refused\)\n$" if not WINDOWS else r"^  \(.+\)\n$")

    def test_every_address_of_a_name_is_tried_in_the_lookups_order(self):
        port = free_port()
        status, stdout, _ = run_with_hosts(["-p%d" % port, "several.test"],
                                           "127.0.0.7 several.test\n127.0.0.5 several.test\n",
                                           network=False)
        self.assertEqual(status, 255)
        self.assertEqual(stdout, CLIENT_BANNER + "Connecting to 127.0.0.7 port %d...\n"
                         "Connecting to 127.0.0.5 port %d...\n"
                         "ERROR: Failed to connect() socket %d).\n" %
                         (port, port, error_code("ECONNREFUSED")))
        # A dead first address, and a sink on the second alone.
        counted = {}
        served = sink(port, counted, address="127.0.0.5")
        status, stdout, _ = run_with_hosts(["-m1", "-p%d" % port, "several.test"],
                                           "127.0.0.7 several.test\n127.0.0.5 several.test\n")
        served.join(TIMEOUT)
        self.assertEqual(status, 0, stdout)
        self.assertRegex(stdout, "^" + re.escape(
            CLIENT_BANNER + "Connecting to 127.0.0.7 port %d...\n"
            "Connecting to 127.0.0.5 port %d... Connected!\n" % (port, port)))
        self.assertEqual(counted["bytes"], 1048576)

    def test_hosts_that_resolve_to_no_address_are_refused(self):
        # Without a network the lookup fails at once, as "try again" (11002)
        # where no resolver is reachable, or "not found" (11001).
        cases = [
            ("no-such-host.invalid", "1100[12]"),
            ("0.0.0.0", r"\d+"),
            ("255.255.255.255", r"\d+"),
        ]
        for host, code in cases:
            with self.subTest(host=host):
                status, stdout, stderr = run([host], wrapper=[OFFLINE])
                self.assertEqual(status, 255)
                self.assertRegex(stdout, "^" + re.escape(CLIENT_BANNER) +
                                 re.escape("ERROR: Host lookup to '%s' failed " % host) + code +
                                 re.escape(").\n") + "$")
                # The lookup's own words where it has a code, none for code 0:
                # never the words of whatever call came before it.
                if stdout.endswith("failed 0).\n"):
                    self.assertEqual(stderr, "")
                else:
                    self.assertRegex(stderr, r"^  \(.+\)\n$")
                    self.assertNotIn("Success", stderr)


if __name__ == "__main__":
    unittest.main()

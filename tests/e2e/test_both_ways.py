"""-d: both directions at once on each connection, against every kind of
server, each way measured at both ends."""
import json
import re
import unittest

from harness import (CLIENT_BANNER, RATE_FIGURES, SANITIZED, SERVER_BANNER, WAITING, WINDOWS,
                     RatewireTest, free_port, run, sink, summary_pattern)

FIGURE = r" *\d+\.\d\d"
BOTH_WAYS_LINES = r"(?:\r---> MPS: %s  <--- MPS: %s    )*" % (FIGURE, FIGURE)


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def totals(lines, connection_is_null):
    """Bytes of the summaries each way: the run's (connection null) or the
    connections'."""
    found = {"send": 0, "receive": 0}
    for line in lines:
        if line["event"] == "summary" and (line["connection"] is None) == connection_is_null:
            found[line["direction"]] += line["bytes"]
    return found


class BothWays(RatewireTest):
    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, records(server.wait_for("\n"))[0]["port"]

    def test_each_way_counts_alike_at_both_ends(self):
        cases = [
            # server arguments, client arguments, bytes the client sends (None: timed)
            ([], ["-m20"], 20 * 1048576),
            ([], ["-t2", "-l64K"], None),
            (["-R", "-m3"], ["-m5", "-l4K"], 5 * 1048576),
            (["-N4"], ["-N4", "-m8", "-l64K"], 8 * 1048576),
            (["-m2"], ["-m6"], 6 * 1048576),  # the server's -m caps its own sending
        ]
        for server_arguments, client_arguments, sent in cases:
            with self.subTest(server=server_arguments, client=client_arguments):
                server, port = self.json_server(server_arguments)
                status, stdout, stderr = run(["-d", "-json", "-p%d" % port, "127.0.0.1"] +
                                             client_arguments)
                self.assertEqual((status, stderr), (0, ""))
                lines = records(stdout)
                client = totals(lines, connection_is_null=True)
                if sent is not None:
                    self.assertEqual(client["send"], sent)
                self.assertGreater(client["receive"], 0)
                connections = 4 if "-N4" in client_arguments else 1
                served = records(server.wait_for('"summary"', 2 * connections))
                # The server's receiving is the client's sending, and the other way.
                server_totals = totals(served, connection_is_null=False)
                self.assertEqual(server_totals, {"send": client["receive"],
                                                 "receive": client["send"]})
                if "-m2" in server_arguments:
                    self.assertEqual(client["receive"], 2 * 1048576)
                # Every interval and summary says which way it went.
                for line in lines + served:
                    if line["event"] in ("interval", "summary"):
                        self.assertIn(line["direction"], ("send", "receive"), line)
                server.stop()

    def test_the_text_shows_each_way_and_a_summary_for_each(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-d", "-m20", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, "^" + re.escape(
            CLIENT_BANNER + "Connecting to 127.0.0.1 port %d... Connected!\n" % port) +
            BOTH_WAYS_LINES + summary_pattern("Sent.", 20480) +
            summary_pattern("Received.", r"\d+") + "$")
        received = re.search(r"Received\. (\d+) Kb", stdout).group(1)
        self.assertRegex(server.wait_for(WAITING, 2), "^" + re.escape(
            SERVER_BANNER + WAITING + "\nClient connected from 127.0.0.1\n") +
            BOTH_WAYS_LINES + summary_pattern("Sent.", received) +
            summary_pattern("Received.", 20480) + re.escape(WAITING) + "$")
        # The server goes on as it was for a plain client.
        status, _, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Client disconnected. 1024 Kb", server.wait_for(WAITING, 3))

    def test_a_server_of_many_shows_one_way_again_once_a_client_both_ways_has_gone(self):
        server, port = self.start_server(arguments=["-N4"])
        status, _, _ = run(["-d", "-t2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("<--- MPS:", server.wait_for(WAITING, 2))
        status, _, _ = run(["-t2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        plain = server.wait_for(WAITING, 3).split(WAITING)[2]
        self.assertRegex(plain, r"\r---> " + RATE_FIGURES)
        self.assertNotIn("<---", plain)

    def test_a_peer_that_sends_nothing_back_fails_the_run_after_its_figures(self):
        # A plain sink reads the hello as data and never answers it.
        for amount in (["-m2"], ["-t1"]):
            with self.subTest(amount=amount):
                port = free_port()
                counted = {}
                listening = sink(port, counted)
                status, stdout, _ = run(["-d", "-p%d" % port, "127.0.0.1"] + amount)
                listening.join()
                self.assertEqual(status, 255)
                sent = 2048 if amount == ["-m2"] else r"\d+"
                self.assertRegex(stdout, summary_pattern("Sent.", sent) +
                                 summary_pattern("Received.", 0) +
                                 re.escape("\nERROR: Nothing was received.\n") + "$")
                self.assertGreater(counted["bytes"], 0)

    @unittest.skipIf(WINDOWS or SANITIZED, "a Linux process's own memory, as the system counts it")
    def test_receiving_both_ways_takes_no_memory_for_what_the_kernel_discards(self):
        # Each receive asks the kernel to discard megabytes at once, into a
        # buffer that nothing writes: were it written, these 32 connections
        # would hold 128 MiB at each end.
        server, port = self.start_server(arguments=["-N32"])
        client = self.start(["-d", "-N32", "-t2", "-json", "-p%d" % port, "127.0.0.1"])
        client.wait_for('"interval"', 32)
        for end in (client, server):
            self.assertLess(resident_kb(end.process.pid), 64 * 1024)
        status, _ = client.finish()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()

"""-L: latency probes before and while data moves, the server's echo of
them, and what the client reports, over 127.0.0.1."""
import json
import os
import re
import socket
import struct
import time
import unittest

import statistics
import subprocess

from harness import (CAN_MAKE_NAMESPACES, PEER, ROUTED_SERVER_ADDRESS, WAITING, WINDOWS,
                     RatewireTest, free_port, make_routed_namespaces, run, sink)
from test_client import run_with_hosts

PROBE_MAGIC = b"\x89RWP\r\n\x1a\n"
LATENCY_LINE = re.compile(
    r"Latency: idle (\d+\.\d\d) ms, under load (\d+\.\d\d) ms \(p90 (\d+\.\d\d), "
    r"p99 (\d+\.\d\d), max (\d+\.\d\d)\); (\d+) RPM; (\d+) of (\d+) probes lost\.\n")


def probe(sequence, size=24, run_id=7):
    return (PROBE_MAGIC + struct.pack(">IIQ", run_id, sequence, 0)).ljust(size, b"\0")


def answers_to(port, datagrams, within=0.5, pace=0.0):
    """Sends each datagram to the server's port from one socket; returns what came back."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.connect(("127.0.0.1", port))
        for datagram in datagrams:
            sock.send(datagram)
            if pace:
                time.sleep(pace)
        sock.settimeout(within)
        answers = []
        try:
            while True:
                answers.append(sock.recv(2048))
        except socket.timeout:
            return answers


class ProbedRuns(RatewireTest):
    def test_every_mode_reports_its_latency_after_the_summary(self):
        server, port = self.start_server()
        for mode in ([], ["-R"], ["-d"], ["-N2"], ["-u"], ["-u", "-R"]):
            with self.subTest(mode=mode):
                status, stdout, stderr = run(["-L", "-t1", "-i0.5", "-p%d" % port, "127.0.0.1"]
                                             + mode)
                self.assertEqual(status, 0, stdout + stderr)
                self.assertEqual(stderr, "")
                # The live line: one rate field and the interval's median round trip.
                self.assertRegex(stdout, r"\r---> MPS: +\d+\.\d\d  <?.*RTT: +\d+\.\d\d ms    ")
                summary_end = stdout.rindex("\n\n\n")
                latency = LATENCY_LINE.fullmatch(stdout, summary_end + 3)
                self.assertIsNotNone(latency, stdout[summary_end:])
                idle, loaded, p90, p99, largest = (float(f) for f in latency.groups()[:5])
                self.assertTrue(0 < idle < 50 and 0 < loaded <= p90 <= p99 <= largest < 1000,
                                latency.group(0))
                rpm, lost, probes = (int(f) for f in latency.groups()[5:])
                # RPM is of the mean less the slowest 5%: above what the largest gives.
                self.assertGreaterEqual(rpm, 60000 / largest)
                self.assertEqual(lost, 0)
                self.assertGreaterEqual(probes, 80)    # 100 a second...
                self.assertLessEqual(probes, 250)      # ...never faster, whatever -N
        # The server printed nothing for the probes: its lines are its clients'.
        self.assertNotIn("RTT", server.output)
        self.assertNotIn("ERROR", server.output)

    def test_the_live_line_of_a_unit_and_the_loss_keeps_within_79_columns(self):
        _, port = self.start_server()
        status, stdout, _ = run(["-u", "-R", "-L", "-fm", "-t1", "-i0.5", "-p%d" % port,
                                 "127.0.0.1"])
        self.assertEqual(status, 0, stdout)
        lines = re.findall(r"\r(---> Mbit/s:[^\r\n]*RTT:[^\r\n]*)", stdout)
        self.assertTrue(lines, stdout)
        self.assertEqual({len(line) for line in lines}, {79})

    def test_json_intervals_carry_the_probes_and_a_latency_record_follows(self):
        _, port = self.start_server(arguments=["-N4"])
        status, stdout, _ = run(["-L", "-j", "-t2", "-i0.5", "-N2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        records = [json.loads(line) for line in stdout.splitlines()]
        probed = [r for r in records if r["event"] == "interval" and "rtt_probe_ms" in r]
        self.assertGreaterEqual(len(probed), 2)
        for record in probed:
            figures = record["rtt_probe_ms"]
            self.assertEqual(set(figures), {"p50", "p90", "max", "probes", "lost"})
            self.assertLessEqual(figures["p50"], figures["p90"])
            self.assertLessEqual(figures["p90"], figures["max"])
        # Only the sums carry them, once an interval.
        self.assertTrue(all(r["connection"] is None for r in probed))
        self.assertEqual(records[-1]["event"], "latency")
        self.assertEqual(records[-2]["event"], "summary")
        latency = records[-1]
        self.assertEqual(list(latency), ["event", "idle_p50_ms", "idle_min_ms", "p50_ms",
                                         "p90_ms", "p99_ms", "max_ms", "probes", "lost", "rpm",
                                         "load_rtt_p50_ms"])
        self.assertLessEqual(latency["idle_min_ms"], latency["idle_p50_ms"])
        self.assertEqual(latency["lost"], 0)
        self.assertGreater(latency["rpm"], 0)
        # The kernel's smoothed round trip of the load connections, on Linux.
        if not WINDOWS:
            self.assertGreater(latency["load_rtt_p50_ms"], 0)

    def test_a_server_that_does_not_answer_measures_and_then_fails(self):
        for arguments, ending in ((["-t1"], "\nERROR: No latency probe was answered.\n"),
                                  (["-t1", "-j"], None)):
            with self.subTest(arguments=arguments):
                port = free_port()
                counted = {}
                listener = sink(port, counted)
                status, stdout, stderr = run(["-L", "-p%d" % port, "127.0.0.1"] + arguments)
                listener.join(5)
                self.assertEqual(status, 255)
                self.assertGreater(counted["bytes"], 0)   # the transfer ran as asked
                hint = ("Latency probes get no answer (is UDP to port %d open, and is it a "
                        "Ratewire server?).\n" % port)
                if ending:
                    self.assertEqual(stderr, hint)
                    self.assertIn("Done. ", stdout)
                    self.assertTrue(stdout.endswith("\n\n" + ending[1:]), stdout[-200:])
                    self.assertNotIn("Latency:", stdout)
                else:
                    records = [json.loads(line) for line in stdout.splitlines()]
                    self.assertEqual(records[-2]["event"], "summary")
                    self.assertEqual(records[-1], {
                        "event": "error", "call": "probe", "code": None,
                        "message": "ERROR: No latency probe was answered."})
                    self.assertIn({"event": "hint", "message": hint.strip()}, records)

    def test_on_one_terminal_each_line_on_standard_error_follows_what_it_is_about(self):
        # One stream, and two, whose lines a writer thread puts out; the
        # second's connection, never taken, Linux resets once the sink is done
        # (its error line, then the reason).
        for streams in ([], ["-N2"]):
            with self.subTest(streams=streams):
                port = free_port()
                listener = sink(port, {})
                status, output, _ = run(["-L", "-t1", "-p%d" % port, "127.0.0.1"] + streams,
                                        one_pipe=True)
                listener.join(5)
                self.assertEqual(status, 255)
                self.assertIn("port %d... Connected!\nLatency probes get no answer" % port,
                              output)
                if streams and not WINDOWS:
                    self.assertRegex(output, r"\nERROR - \w+\(\) failed \d+\.\n  \(.+\)\n$")

    @unittest.skipIf(WINDOWS, "a hosts file of the test's own needs a Linux mount namespace")
    def test_the_probes_measure_the_address_that_took_the_connection(self):
        # A name whose first address refuses: the client falls back to the
        # second, where the server listens, and its probes follow it there.
        _, port = self.start_server(arguments=["-B127.0.0.3"])
        status, stdout, stderr = run_with_hosts(["-L", "-t1", "-p%d" % port, "twohosts"],
                                                "127.0.0.2 twohosts\n127.0.0.3 twohosts\n")
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(stderr, "")
        self.assertIn("Connecting to 127.0.0.3 port", stdout)
        latency = LATENCY_LINE.search(stdout)
        self.assertIsNotNone(latency, stdout[-300:])
        self.assertEqual(latency.group(7), "0")


@unittest.skipUnless(WINDOWS and PEER, "needs the Windows build under Wine and the Linux build")
class BetweenBuilds(RatewireTest):
    def test_each_build_answers_the_other_s_probes(self):
        for server_is_peer in (True, False):
            for mode in ([], ["-u"]):
                with self.subTest(server_is_peer=server_is_peer, mode=mode):
                    server, port = self.start_server(peer=server_is_peer)
                    client = self.start(["-L", "-t1", "-p%d" % port, "127.0.0.1"] + mode,
                                        peer=not server_is_peer)
                    status, output = client.finish()
                    self.assertEqual(status, 0, output)
                    latency = LATENCY_LINE.search(output)
                    self.assertIsNotNone(latency, output)
                    self.assertEqual(latency.group(7), "0")
                    server.stop()


class Echo(RatewireTest):
    def test_a_server_of_one_answers_probes_while_it_serves(self):
        server, port = self.start_server()
        client = self.start(["-t3", "-p%d" % port, "127.0.0.1"])
        server.wait_for("Client connected from")
        answers = answers_to(port, [probe(i) for i in range(20)], pace=0.01)
        self.assertEqual(sorted(answers), sorted(probe(i) for i in range(20)))
        status, _ = client.finish()
        self.assertEqual(status, 0)

    def test_only_probes_in_their_sizes_are_answered_and_never_larger(self):
        for arguments in ([], ["-N4"]):
            with self.subTest(arguments=arguments):
                _, port = self.start_server(arguments=arguments)
                wanted = [probe(1, 24), probe(2, 64)]
                ignored = [probe(3, 23)[:23], probe(4, 65), probe(5, 1400),
                           b"\x89RWH\r\n\x1a\n" + bytes(16),   # a hello's magic
                           struct.pack(">IQQ", 0x89525750, 0, 0) + bytes(4)]  # a session's head
                answers = answers_to(port, ignored + wanted)
                self.assertEqual(sorted(answers), sorted(wanted))

    def test_a_flood_from_one_address_is_answered_at_two_hundred_a_second(self):
        _, port = self.start_server()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.connect(("127.0.0.1", port))
            sock.setblocking(False)
            answered = 0
            start = time.monotonic()
            sequence = 0
            while time.monotonic() - start < 2.0:
                for _ in range(20):
                    sock.send(probe(sequence))
                    sequence += 1
                time.sleep(0.002)
                try:
                    while True:
                        sock.recv(64)
                        answered += 1
                except BlockingIOError:
                    pass
            time.sleep(0.2)
            try:
                while True:
                    sock.recv(64)
                    answered += 1
            except BlockingIOError:
                pass
        self.assertGreater(sequence, 4000)
        # 2 s at 200 a second, and the tenth of a second's burst.
        self.assertGreater(answered, 300)
        self.assertLessEqual(answered, 2 * 200 + 20 + 10)


PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                    "ratewire-plot")


@unittest.skipIf(WINDOWS, "the plot script reads any build's output alike")
class Plot(unittest.TestCase):
    def test_a_run_with_probes_gets_a_latency_panel_and_one_without_none(self):
        # Run by the script's own interpreter, which has matplotlib.
        check = """
import importlib.machinery, importlib.util, json, sys
loader = importlib.machinery.SourceFileLoader("ratewire_plot", sys.argv[1])
plot = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(plot)
import matplotlib
matplotlib.use("Agg")
from matplotlib import pyplot
figure, (upper, lower) = pyplot.subplots(2, 1, gridspec_kw={"height_ratios": [2, 1]})
upper.set_ylabel("rate")
lower.set_ylabel("inside")
plot.add_latency_panel(figure, plot.latency_of(sys.argv[2].splitlines()))
print(json.dumps([axes.get_ylabel() for axes in figure.axes]))
"""
        interval = {"event": "interval", "connection": 1, "elapsed_ms": 1000,
                    "bytes_per_second": 1e6, "rtt_probe_ms": {"p50": 80.0, "p90": 90.0,
                                                              "max": 95.0, "probes": 100,
                                                              "lost": 0}}
        latency = {"event": "latency", "idle_p50_ms": 0.1, "p50_ms": 80.0, "rpm": 750}
        silent = dict(interval, rtt_probe_ms={"p50": None, "p90": None, "max": None,
                                              "probes": 100, "lost": 100})
        with open(PLOT) as script:
            interpreter = script.readline()[2:].split()
        for name, records, labels in (
                ("probed", [interval, latency], ["rate", "inside", "latency, ms"]),
                ("nothing answered", [silent], ["rate", "inside"]),
                ("no -L", [{"event": "interval", "elapsed_ms": 1000}], ["rate", "inside"])):
            with self.subTest(case=name):
                lines = "\n".join(json.dumps(r) for r in records)
                done = subprocess.run(interpreter + ["-c", check, PLOT, lines],
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), labels)


@unittest.skipIf(WINDOWS, "the shaped link is Linux's")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class ThroughAQueue(RatewireTest):
    """A 100 Mbit/s token bucket on the router, its queue deep (100 ms) or
    shallow (5 ms), first in first out: the probes meet what the load
    queues there."""
    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "l", "100mbit",
                                                                    queue="100ms")

    def shape(self, device, queue):
        subprocess.run(["tc", "-n", self.router, "qdisc", "replace", "dev", device, "root", "tbf",
                        "rate", "100mbit", "burst", "16kb", "latency", queue], check=True)

    def latency_run(self, arguments):
        # The sender's congestion control fills the queue, whichever end sends.
        # Both ends on one CPU: segments sent from two CPUs can pass each other
        # on the veth pairs, and a reordering taken for a loss in the first
        # round trips leaves cubic's window far below the queue for the run.
        one_cpu = ["taskset", "-c", str(max(os.sched_getaffinity(0)))]
        server = self.start(["-s", "-Ccubic"],
                            wrapper=one_cpu + ["ip", "netns", "exec", self.server])
        server.wait_for(WAITING)
        status, stdout, _ = run(["-L", "-j", "-t6", "-Ccubic", ROUTED_SERVER_ADDRESS] + arguments,
                                wrapper=one_cpu + ["ip", "netns", "exec", self.client])
        self.assertEqual(status, 0, stdout)
        server.stop()
        records = [json.loads(line) for line in stdout.splitlines()]
        # The queue has filled after the first seconds: the medians of the rest.
        medians = [r["rtt_probe_ms"]["p50"] for r in records
                   if r["event"] == "interval" and r["elapsed_ms"] > 2000]
        self.assertGreaterEqual(len(medians), 3)
        return records[-1], statistics.median(medians)

    def test_a_deep_queue_shows_in_the_probes_as_in_the_load_s_own_round_trip(self):
        for arguments, toward_client in (([], False), (["-R"], True)):
            with self.subTest(arguments=arguments):
                # The bucket where the data goes out of the router.
                self.shape("l1b", "100ms" if not toward_client else "5ms")
                if toward_client:
                    self.shape("l0b", "100ms")
                    self.addCleanup(subprocess.run, ["tc", "-n", self.router, "qdisc", "del",
                                                     "dev", "l0b", "root"])
                latency, loaded = self.latency_run(arguments)
                self.assertLess(latency["idle_p50_ms"], 5)
                self.assertGreater(loaded, 40)
                self.assertLess(loaded, 130)
                # The same first-in-first-out queue as the load's segments.
                self.assertLess(abs(latency["p50_ms"] - latency["load_rtt_p50_ms"]),
                                max(0.25 * latency["load_rtt_p50_ms"], 5))
                self.assertLess(latency["rpm"], 60000 / 40)

    def test_a_shallow_queue_adds_at_most_a_few_milliseconds(self):
        self.shape("l1b", "5ms")
        latency, _ = self.latency_run([])
        self.assertLessEqual(latency["p50_ms"], latency["idle_p50_ms"] + 7)
        self.assertGreater(latency["rpm"], 60000 / 8)


if __name__ == "__main__":
    unittest.main()

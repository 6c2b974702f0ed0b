"""-json: standard output carries JSON Lines only, one record an event, each
line a whole JSON object whatever the command line held."""
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (OFFLINE, TIMEOUT, WINDOWS, RatewireTest, error_code, free_port, run,
                     send_and_close)

PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                    "ratewire-plot")


def records(text):
    """Every line of the output as a JSON object; the output is UTF-8 and
    ends its last line."""
    text = text.encode("latin-1").decode("utf-8")
    assert text.endswith("\n"), text
    return [json.loads(line) for line in text.splitlines()]


def without_congestion(test, start):
    """The start record without its congestion control, which Linux always
    names (the system's own when none is asked for) and Windows never."""
    start = dict(start)
    congestion = start.pop("congestion", None)
    if WINDOWS:
        test.assertIsNone(congestion)
    else:
        test.assertRegex(congestion, "^[a-z0-9_-]+$")
    return start


def events(lines):
    return [record["event"] for record in lines]


def assert_connection(test, lines, byte_count, sending=True, served=None):
    """connected, any intervals, then a summary of byte_count bytes; sending:
    the end sends the data, and so has retransmits to tell; served: a
    server's records, each naming its client's port and this direction."""
    test.assertEqual(lines[0]["event"], "connected")
    label = set()
    if served is not None:
        label = {"peer_port", "direction"}
        test.assertIsNone(lines[0]["direction"], "not known before the opening")
        test.assertGreater(lines[0]["peer_port"], 0)
        for record in lines[1:]:
            test.assertEqual((record["peer_port"], record["direction"]),
                             (lines[0]["peer_port"], served), record)
    test.assertEqual(lines[-1]["event"], "summary")
    test.assertEqual(set(events(lines[1:-1])), {"interval"} if len(lines) > 2 else set())
    summary = lines[-1]
    test.assertEqual(summary["bytes"], byte_count)
    round_trips = {"rtt_min_us", "rtt_mean_us", "rtt_max_us"} if sending else set()
    test.assertEqual(set(summary), {"event", "connection", "bytes", "elapsed_ms",
                                    "average_bytes_per_second",
                                    "peak_bytes_per_second", "retransmits", "cpu_user_s",
                                    "cpu_system_s"} | round_trips | label)
    test.assertGreaterEqual(summary["cpu_user_s"], 0)
    test.assertGreaterEqual(summary["cpu_system_s"], 0)
    # The kernel's figures where the system has them, null where not; a
    # receiving end retransmits nothing.
    kernel_known = not WINDOWS and sending
    test.assertEqual(summary["retransmits"] is not None, kernel_known)
    # A sender's round trips over the run, from the kernel's samples.
    if sending and kernel_known:
        test.assertLessEqual(0, summary["rtt_min_us"])
        test.assertLessEqual(summary["rtt_min_us"], summary["rtt_mean_us"])
        test.assertLessEqual(summary["rtt_mean_us"], summary["rtt_max_us"])
    elif sending:
        test.assertEqual([summary[name] for name in sorted(round_trips)], [None] * 3)
    for number, interval in enumerate(lines[1:-1], 1):
        test.assertEqual(interval["connection"], summary["connection"])
        test.assertEqual(set(interval), {"event", "connection", "elapsed_ms", "interval_ms", "bytes",
                                         "bytes_per_second", "retransmits", "rtt_us",
                                         "rtt_var_us", "cwnd_bytes"} | label)
        test.assertEqual(interval["retransmits"] is not None, kernel_known)
        test.assertLessEqual(interval["retransmits"] or 0, summary["retransmits"] or 0)
        # Never before its second; a sender's after a late one may be shorter.
        test.assertGreaterEqual(interval["elapsed_ms"], 1000 * number)
        test.assertAlmostEqual(interval["bytes_per_second"],
                               interval["bytes"] * 1000 / interval["interval_ms"],
                               delta=interval["bytes_per_second"] * 1e-6)
    return summary


class Json(RatewireTest):
    def start_json_server(self):
        """A server on a port of the system's choosing: its start record names it."""
        server = self.start(["-s", "-json", "-p0"])
        start = records(server.wait_for("\n"))[0]
        self.assertEqual(without_congestion(self, start), {
                                 "event": "start", "mode": "server", "direction": "receive",
                                 "version": "1.0", "protocol": "tcp", "port": start["port"], "piece_bytes": 1024,
                                 "connections": 1})
        self.assertGreater(start["port"], 0)
        return server, start["port"]

    def test_a_server_reports_each_client_as_records(self):
        server, port = self.start_json_server()
        status, stdout, _ = run(["-json", "-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        sent = records(stdout)[-1]["bytes"]
        server.wait_for('"summary"')
        send_and_close(port, 5000)
        lines = records(server.wait_for('"summary"', 2))
        self.assertEqual(events(lines).count("start"), 1)
        second = events(lines).index("connected", 2)
        first = assert_connection(self, lines[1:second], sent, sending=False, served="receive")
        self.assertEqual((lines[1]["peer"], lines[1]["connection"]), ("127.0.0.1", 1))
        self.assertEqual(lines[second]["connection"], 2)
        self.assertGreaterEqual(second - 1, 2, "a 2-second run has an interval")
        self.assertGreater(first["peak_bytes_per_second"], 0)
        assert_connection(self, lines[second:], 5000, sending=False, served="receive")

    def test_a_client_run_that_succeeds(self):
        server, port = self.start_server()
        status, stdout, stderr = run(["-json", "-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual((status, stderr), (0, ""))
        lines = records(stdout)
        self.assertEqual(without_congestion(self, lines[0]), {
                                    "event": "start", "mode": "client", "direction": "send",
                                    "version": "1.0", "protocol": "tcp", "port": port, "piece_bytes": 65536,
                                    "connections": 1, "host": "127.0.0.1",
                                    "budget_bytes": None, "seconds": 2})
        self.assertEqual(lines[1], {"event": "connected", "connection": 1, "address": "127.0.0.1",
                                    "port": port})
        summary = assert_connection(self, lines[1:], lines[-1]["bytes"])
        served = server.wait_for("Client disconnected.")
        self.assertIn("Client disconnected. %d Kb" % (summary["bytes"] // 1024), served)
        status, stdout, _ = run(["-json", "-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(records(stdout)[0]["budget_bytes"], 1048576)
        self.assertEqual(records(stdout)[-1]["bytes"], 1048576)

    def test_a_connection_that_burns_cpu_reports_more_than_one_that_waits(self):
        server, port = self.start_json_server()
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT):
            time.sleep(1)
        status, _, _ = run(["-t2", "-l128K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        lines = records(server.wait_for('"summary"', 2))
        idle, busy = [line for line in lines if line["event"] == "summary"]
        self.assertGreater(busy["cpu_user_s"] + busy["cpu_system_s"],
                           idle["cpu_user_s"] + idle["cpu_system_s"])
        # A receiving end gives no window of its own.
        intervals = [line for line in lines if line["event"] == "interval"]
        self.assertTrue(intervals)
        self.assertTrue(all(line["cwnd_bytes"] is None and line["rtt_var_us"] is None
                            for line in intervals))

    def test_failures_are_error_records_then_status_255(self):
        port = free_port()
        status, stdout, _ = run(["-json", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 255)
        code = error_code("ECONNREFUSED")
        self.assertEqual(events(records(stdout)), ["start", "error"])
        error = records(stdout)[1]
        # The code's meaning in the system's own words, whatever they are.
        self.assertTrue(error.pop("reason"))
        self.assertEqual(error, {
            "event": "error", "call": "connect", "code": code,
            "message": "ERROR: Failed to connect() socket %d)." % code})

        status, stdout, _ = run(["-json", "no-such-host.invalid"], wrapper=[OFFLINE])
        self.assertEqual(status, 255)
        error = records(stdout)[1]
        self.assertEqual((error["event"], error["call"]), ("error", "lookup"))
        self.assertEqual(error["message"], "ERROR: Host lookup to 'no-such-host.invalid' "
                                           "failed %d)." % error["code"])

    def test_hostile_hosts_give_valid_json(self):
        replacement = "\ufffd"
        cases = [
            (b'a"b\\c', 'a"b\\c'),
            (b"\x01\x1f\ttab", "\x01\x1f\ttab"),
            (b"x" * 30000, "x" * 30000),
        ]
        # Wine converts the argument vector to the ANSI code page, whose
        # bytes are no UTF-8.
        if not WINDOWS:
            cases += [
                (b"\xc3\xa9t\xc3\xa9", "\u00e9t\u00e9"),
                (b"\xff\xe2\x82A", replacement * 3 + "A"),
                (b"\xed\xa0\x80", replacement * 3),
            ]
        for host, expected in cases:
            with self.subTest(host=host[:20]):
                argument = host.decode() if WINDOWS else host
                status, stdout, _ = run(["-json", argument], wrapper=[OFFLINE])
                self.assertEqual(status, 255)
                start, error = records(stdout)
                self.assertEqual(start["host"], expected)
                self.assertEqual(error["message"], "ERROR: Host lookup to '%s' failed %d)." %
                                 (expected, error["code"]))

    @unittest.skipIf(WINDOWS, "the plot script reads any build's output alike")
    def test_the_plot_script_draws_a_run_and_refuses_what_is_not_json_lines(self):
        server, port = self.start_json_server()
        status, _, _ = run(["-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        output = server.wait_for('"summary"')
        # As an older run wrote it, without the kernel's figures.
        older = "".join(json.dumps({k: v for k, v in record.items()
                                    if k not in ("retransmits", "rtt_us", "rtt_var_us",
                                                 "cwnd_bytes")}) + "\n"
                        for record in records(output))
        with tempfile.TemporaryDirectory() as directory:
            picture = os.path.join(directory, "run.png")
            for run_text in (output, older):
                done = subprocess.run([PLOT, picture], input=run_text.encode("latin-1"),
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(picture, "rb") as png:
                    self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
            done = subprocess.run([PLOT, picture], input=b"Waiting for new connection...\n",
                                  capture_output=True, timeout=60)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(b"line 1 is not JSON", done.stderr)

    @unittest.skipIf(WINDOWS, "the plot script reads any build's output alike")
    def test_the_plot_draws_an_axis_only_for_a_figure_some_record_has(self):
        # Points: (seconds, MiB/s, retransmits, RTT ms). Run by the script's
        # own interpreter, which has matplotlib.
        check = """
import importlib.machinery, importlib.util, json, sys
loader = importlib.machinery.SourceFileLoader("ratewire_plot", sys.argv[1])
plot = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(plot)
import matplotlib
matplotlib.use("Agg")
from matplotlib import pyplot
figure, lower = pyplot.subplots()
plot.draw_inside(lower, [("connection 1", json.loads(sys.argv[2]), None)])
print(json.dumps([axes.get_ylabel() for axes in figure.axes]))
"""
        with open(PLOT) as script:
            interpreter = script.readline()[2:].split()
        cases = [
            ("a receiver: no retransmits", [(1.0, 5.0, None, 0.2)], ["RTT, ms"]),
            ("no round trip", [(1.0, 5.0, 3, None)], ["retransmitted segments"]),
            ("a sender: both", [(1.0, 5.0, 3, 0.2)], ["retransmitted segments", "RTT, ms"]),
        ]
        for name, points, labels in cases:
            with self.subTest(case=name):
                done = subprocess.run(interpreter + ["-c", check, PLOT, json.dumps(points)],
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), labels)

    @unittest.skipIf(WINDOWS, "the plot script reads any build's output alike")
    def test_the_plot_draws_in_the_unit_asked_or_the_runs_and_says_what_it_lacks(self):
        check = """
import importlib.machinery, importlib.util, json, sys
loader = importlib.machinery.SourceFileLoader("ratewire_plot", sys.argv[1])
plot = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(plot)
import matplotlib
matplotlib.use("Agg")
lines = sys.stdin.read().splitlines()
_, _, unit = plot.arguments(json.loads(sys.argv[2]) + ["out.png"])
unit = unit or plot.run_unit(lines) or plot.DEFAULT_UNIT
runs, total = plot.connections(lines, plot.UNITS[unit])
axes = plot.figure_of(runs, total, unit).axes[0]
first = axes.lines[0]
print(json.dumps([axes.get_ylabel(), list(axes.get_xlim()), list(axes.get_ylim()),
                  list(first.get_xdata()), list(first.get_ydata()), first.get_clip_on()]))
"""
        with open(PLOT) as script:
            interpreter = script.readline()[2:].split()

        def run_lines(rate_unit):
            start = {"event": "start", "mode": "client"}
            if rate_unit:
                start["rate_unit"] = rate_unit
            # A first interval that moved nothing: its point lies on the axis.
            intervals = [{"event": "interval", "connection": 1, "elapsed_ms": ms,
                          "interval_ms": 1000, "bytes": rate, "bytes_per_second": rate}
                         for ms, rate in ((1000, 0), (2000, 1250000))]
            return "\n".join(json.dumps(r) for r in
                             [start, {"event": "connected", "connection": 1,
                                      "address": "127.0.0.1", "port": 4455}] + intervals +
                             [{"event": "summary", "connection": 1,
                               "average_bytes_per_second": 625000}]) + "\n"

        cases = [  # asked, the run's -f, the axis, the second point
            ([], None, "MiB/s", 1250000 / 1048576),
            ([], "Mbit/s", "Mbit/s", 10.0),
            (["--unit", "kbit/s"], "Mbit/s", "kbit/s", 10000.0),
            (["--unit", "Gbit/s"], None, "Gbit/s", 0.01),
        ]
        for asked, rate_unit, unit, rate in cases:
            with self.subTest(asked=asked, rate_unit=rate_unit):
                done = subprocess.run(interpreter + ["-c", check, PLOT, json.dumps(asked)],
                                      input=run_lines(rate_unit).encode(), capture_output=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                label, xlim, ylim, xs, ys, clipped = json.loads(done.stdout)
                self.assertEqual(label, unit + " over each interval")
                self.assertAlmostEqual(ys[1], rate)
                # The first point inside the axes, whole.
                self.assertTrue(xlim[0] < xs[0] < xlim[1] and ylim[0] <= ys[0] < ylim[1],
                                (xlim, ylim, xs, ys))
                self.assertFalse(clipped)
        with self.subTest(case="an unknown unit"):
            done = subprocess.run([PLOT, "--unit", "MB/s", "out.png"], capture_output=True,
                                  timeout=60)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(b"--unit takes one of", done.stderr)
        with self.subTest(case="no matplotlib"):
            blocked = ("import runpy, sys; sys.modules['matplotlib'] = None; "
                       "sys.argv = [sys.argv[1], 'out.png']; runpy.run_path(sys.argv[0], run_name='__main__')")
            with tempfile.TemporaryDirectory() as directory:
                done = subprocess.run(interpreter + ["-c", blocked, PLOT], cwd=directory,
                                      input=run_lines(None).encode(), capture_output=True,
                                      timeout=60)
            self.assertNotEqual(done.returncode, 0)
            self.assertEqual(done.stderr.decode().splitlines(),
                             ["ratewire-plot: needs matplotlib for Python 3 "
                              "(Debian: apt-get install python3-matplotlib)"])


if __name__ == "__main__":
    unittest.main()

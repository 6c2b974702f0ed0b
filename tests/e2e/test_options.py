"""The options people reach for (-B -w -C -Q -b -i -f -O): each one's effect,
read back where the system tells it."""
import json
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from harness import (CLIENT_BANNER, WINDOWS, WINSOCK2, RatewireTest, run)

ADDRESS_NOT_AVAILABLE = 10049 if WINDOWS else 99
MIB = 1048576


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def of_event(lines, event):
    return [line for line in lines if line["event"] == event]


class Options(RatewireTest):
    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, records(server.wait_for("\n"))[0]["port"]

    def test_a_bound_server_listens_there_alone_and_a_bound_client_connects_from_there(self):
        server, port = self.json_server(["-B127.0.0.1"])
        self.assertEqual(records(server.output)[0]["bind"], "127.0.0.1")
        status, stdout, _ = run(["-json", "-m1", "-B127.0.0.2", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0, stdout)
        self.assertEqual(records(stdout)[0]["bind"], "127.0.0.2")
        connected = records(server.wait_for('"summary"'))[1]
        self.assertEqual(connected["peer"], "127.0.0.2")
        if not WINDOWS or WINSOCK2:
            # No IPv6 listener beside the IPv4 one.
            status, stdout, _ = run(["-6", "-m1", "-p%d" % port, "::1"])
            self.assertEqual(status, 255)
            self.assertIn("Failed to connect() socket", stdout)
            server, port = self.json_server(["-B::1"])
            status, _, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
            self.assertEqual(status, 255)
            status, stdout, _ = run(["-m1", "-B::1", "-p%d" % port, "::1"])
            self.assertEqual(status, 0, stdout)
            self.assertEqual(records(server.wait_for('"summary"'))[1]["peer"], "::1")

    @unittest.skipIf(WINDOWS, "the namespaces are Linux's")
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and ip")
    def test_a_link_local_address_with_its_zone(self):
        tag = str(os.getpid())
        near, far = "rwbn%s" % tag, "rwbf%s" % tag
        for name in (near, far):
            subprocess.run(["ip", "netns", "add", name], check=True)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", name], capture_output=True)
        subprocess.run(["ip", "link", "add", "b0", "netns", near, "type", "veth", "peer", "name",
                        "b1", "netns", far], check=True)
        for name, device, address in ((near, "b0", "fe80::2"), (far, "b1", "fe80::1")):
            subprocess.run(["ip", "-n", name, "addr", "add", address + "/64", "dev", device,
                            "nodad"], check=True)
            subprocess.run(["ip", "-n", name, "link", "set", device, "up"], check=True)
        server = self.start(["-s", "-json", "-p0", "-Bfe80::1%b1"],
                            wrapper=["ip", "netns", "exec", far])
        start = records(server.wait_for("\n"))[0]
        self.assertEqual(start["bind"], "fe80::1%b1")
        status, stdout, _ = run(["-json", "-m1", "-Bfe80::2%b0", "-p%d" % start["port"],
                                 "fe80::1%b0"], wrapper=["ip", "netns", "exec", near])
        self.assertEqual(status, 0, stdout)
        self.assertEqual(records(server.wait_for('"summary"'))[1]["peer"], "fe80::2%b1")

    def test_an_address_the_host_does_not_have_is_the_bind_error(self):
        status, stdout, _ = run(["-s", "-B192.0.2.1", "-p0"])
        self.assertEqual((status, stdout), (255, "Ratewire 1.0 - Entering server mode. Press ^C "
                                                 "to quit\nERROR: Failed to bind() listening "
                                                 "socket %d).\n" % ADDRESS_NOT_AVAILABLE))
        server, port = self.start_server()
        status, stdout, _ = run(["-B192.0.2.1", "-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual((status, stdout), (255, CLIENT_BANNER + "Connecting to 127.0.0.1 port "
                                                 "%d...\nERROR: Failed to bind() socket %d).\n" %
                                                 (port, ADDRESS_NOT_AVAILABLE)))

    @unittest.skipIf(WINDOWS and not WINSOCK2, "Winsock 1.1 has no IPv6")
    def test_an_ipv4_address_under_ipv6_only_is_the_bind_error_at_both_ends(self):
        cases = [
            (["-s", "-p0"], r"\nERROR: Failed to bind\(\) listening socket \d+\)\.\n$"),
            (["-m1", "-p9", "::1"], r"\nERROR: Failed to bind\(\) socket \d+\)\.\n$"),
        ]
        for arguments, error in cases:
            with self.subTest(arguments=arguments):
                status, stdout, _ = run(["-6", "-B127.0.0.1"] + arguments)
                self.assertEqual(status, 255)
                self.assertRegex(stdout, error)

    @unittest.skipIf(WINDOWS, "Windows sets neither the congestion control, the DSCP nor a pace")
    def test_the_start_record_reads_each_option_back_from_a_socket(self):
        server, port = self.json_server(["-w64K", "-Creno", "-Q46", "-b100m", "-i0.5", "-O1"])
        start = records(server.output)[0]
        # Linux doubles a buffer size for its own bookkeeping, and says so.
        self.assertEqual((start["send_buffer_bytes"], start["receive_buffer_bytes"]),
                         (131072, 131072))
        self.assertEqual((start["congestion"], start["dscp"], start["bits_per_second"]),
                         ("reno", 46, 100000000))
        self.assertEqual((start["interval_s"], start["omit_s"]), (0.5, 1))
        status, stdout, _ = run(["-json", "-m1", "-Ccubic", "-Q0", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertEqual((records(stdout)[0]["congestion"], records(stdout)[0]["dscp"]),
                         ("cubic", 0))
        status, stdout, _ = run(["-Cno_such_one", "-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual((status, stdout), (255, CLIENT_BANNER + "\nERROR: Congestion control "
                                                 "no_such_one is not available.\n"))

    @unittest.skipIf(WINDOWS, "Linux's ss tells the connections' congestion control")
    def test_every_connection_at_both_ends_has_its_ends_congestion_control(self):
        server, port = self.json_server(["-Creno", "-N2"])
        client = self.start(["-Ccubic", "-N2", "-t3", "-l64K", "-p%d" % port, "127.0.0.1"])
        client.wait_for("Connected!")
        table = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d or "
                                "dport = :%d )" % (port, port)], capture_output=True,
                               text=True, check=True).stdout
        client.finish()
        # ss gives each connection a line of addresses and a line of figures.
        lines = table.splitlines()
        congestion = {}
        for addresses, figures in zip(lines[::2], lines[1::2]):
            local_port = int(addresses.split()[2].rsplit(":", 1)[1])
            end = "server" if local_port == port else "client"
            congestion.setdefault(end, []).append(figures.split()[0])
        self.assertEqual(congestion, {"server": ["reno", "reno"], "client": ["cubic", "cubic"]})

    @unittest.skipIf(WINDOWS, "Windows has no pacing of its own")
    def test_a_paced_connection_never_runs_ahead_of_its_rate(self):
        server, port = self.json_server()
        status, stdout, _ = run(["-json", "-b200m", "-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        summary = records(stdout)[-1]
        # 200 Mbit/s is 25,000,000 bytes a second; a loaded machine only slows
        # it. The first window goes out at once: the longer the run, the closer.
        self.assertLessEqual(summary["average_bytes_per_second"], 25e6 * 1.02)
        self.assertGreater(summary["average_bytes_per_second"], 25e6 * 0.5)

    @unittest.skipIf(WINDOWS, "Windows has no pacing of its own")
    def test_a_slow_paced_timed_run_ends_on_its_time(self):
        # Seconds of 8 Mbit/s fit in the send buffer: what the sends hand over
        # must not run that far ahead of what goes out.
        server, port = self.json_server()
        started = time.monotonic()
        status, stdout, _ = run(["-json", "-b8m", "-t2", "-p%d" % port, "127.0.0.1"])
        wall = time.monotonic() - started
        self.assertEqual(status, 0)
        summary = records(stdout)[-1]
        self.assertLess(summary["elapsed_ms"], 2600, summary)
        self.assertLess(wall, 4, summary)
        self.assertLessEqual(summary["average_bytes_per_second"], 1e6 * 1.2)
        served = [r for r in records(server.wait_for('"summary"')) if r["event"] == "summary"]
        self.assertEqual(served[0]["bytes"], summary["bytes"])

    @unittest.skipUnless(WINDOWS, "the Windows programs")
    def test_what_windows_cannot_set_is_a_clear_error(self):
        for argument, error in [("-Cbbr", "Congestion control bbr is not available."),
                                ("-Q46", "DSCP is not available on this system."),
                                ("-b100m", "Pacing is not available on this system.")]:
            with self.subTest(argument=argument):
                status, stdout, _ = run([argument, "-m1", "127.0.0.1"])
                self.assertEqual((status, stdout), (255, CLIENT_BANNER + "\nERROR: %s\n" % error))

    def test_intervals_are_as_far_apart_as_asked(self):
        for streams in (["-N1"], ["-N2"]):
            with self.subTest(streams=streams):
                server, port = self.json_server(["-N2"])
                status, stdout, _ = run(["-json", "-i0.5", "-t3", "-l64K", "-p%d" % port,
                                         "127.0.0.1"] + streams)
                self.assertEqual(status, 0)
                intervals = [line["elapsed_ms"] for line in of_event(records(stdout), "interval")
                             if line["connection"] is None or streams == ["-N1"]]
                # Each on its half second or after it, never early; how late
                # a loaded machine makes them is the benchmark's to tell, but
                # three seconds hold more than three.
                self.assertGreaterEqual(len(intervals), 4, intervals)
                for number, elapsed_ms in enumerate(intervals, 1):
                    self.assertGreaterEqual(elapsed_ms, 500 * number, intervals)

    def test_rates_in_bits_per_second_agree_with_the_closing_line(self):
        server, port = self.start_server(arguments=["-fk"])
        status, stdout, _ = run(["-fm", "-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        figure = r" *\d+\.\d\d"
        match = re.search(r"Connected!\n((?:\r---> Mbit/s: %s    )+)"
                          r"\nAvrg Mbit/s: (%s)    \nPeek Mbit/s: %s    \nDone\. (\d+) Kb "
                          r"transferred in (\d+\.\d\d) seconds\.\n\n\n$" %
                          (figure, figure, figure), stdout)
        self.assertIsNotNone(match, stdout)
        average = float(match.group(2))
        kilobytes, seconds = int(match.group(3)), float(match.group(4))
        self.assertAlmostEqual(average, kilobytes * 1024 * 8 / seconds / 1e6,
                               delta=average * 0.02)
        served = server.wait_for("Client disconnected.")
        self.assertRegex(served, r"\r---> kbit/s: %s    " % figure)
        self.assertRegex(served, r"\nAvrg kbit/s: %s    \nPeek kbit/s: %s    \n" % (figure, figure))
        status, stdout, _ = run(["-fg", "-d", "-t2", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, r"\r---> Gbit/s: %s  <--- Gbit/s: %s    " % (figure, figure))

    def test_an_omitted_start_is_shown_but_not_counted(self):
        server, port = self.json_server()
        status, stdout, _ = run(["-json", "-O1", "-t3", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        lines = records(stdout)
        intervals = of_event(lines, "interval")
        omitted = [line for line in intervals if line.get("omitted")]
        counted = [line for line in intervals if not line.get("omitted")]
        self.assertEqual(len(omitted), 1, intervals)
        self.assertEqual(intervals[0], omitted[0])
        summary = lines[-1]
        self.assertEqual(summary["omitted_s"], 1)
        self.assertEqual(summary["peak_bytes_per_second"],
                         max(line["bytes_per_second"] for line in counted))
        # The server counts every byte; the client leaves the first interval's out.
        served = of_event(records(server.wait_for('"summary"')), "summary")[0]
        self.assertEqual(summary["bytes"] + omitted[0]["bytes"], served["bytes"])
        self.assertLess(summary["elapsed_ms"], served["elapsed_ms"] - 900)
        # With -m every byte of the amount is still sent; a run that ends
        # within its omitted second is counted whole, and says so.
        server, port = self.start_server()
        status, stdout, _ = run(["-O1", "-m5", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, r"\nDone\. 5120 Kb transferred in 0\.\d\d seconds\.\n\n\n$")
        self.assertIn("Client disconnected. 5120 Kb", server.wait_for("Client disconnected."))


if __name__ == "__main__":
    unittest.main()

"""-u: datagrams at a rate, their loss, order and jitter counted at the
receiving end, in both directions, against servers of one and of many."""
import json
import os
import re
import socket
import subprocess
import time
import unittest

from harness import (CAN_MAKE_NAMESPACES, CLIENT_BANNER, ROUTED_SERVER_ADDRESS, WAITING, WINDOWS,
                     WINSOCK2, RatewireTest, free_port, ip, make_routed_namespaces, run,
                     summary_pattern)

MIB = 1048576
FIGURE = r" *\d+\.\d\d"


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def of_event(lines, event):
    return [line for line in lines if line["event"] == event]


class Udp(RatewireTest):
    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, records(server.wait_for("\n"))[0]["port"]

    def test_every_datagram_is_counted_at_both_ends(self):
        # 1 MiB in datagrams of 1000 bytes: 1048 whole ones and one of 576.
        for direction in ([], ["-R"]):
            with self.subTest(direction=direction):
                server, port = self.json_server()
                status, stdout, stderr = run(["-u", "-json", "-m1", "-l1000", "-b20m",
                                              "-p%d" % port, "127.0.0.1"] + direction)
                self.assertEqual((status, stderr), (0, ""))
                lines = records(stdout)
                start = lines[0]
                self.assertEqual((start["protocol"], start["datagram_bytes"],
                                  start["bits_per_second"]), ("udp", 1000, 20000000))
                mine, theirs = of_event(lines, "summary")[0], of_event(lines, "peer_summary")[0]
                served = of_event(records(server.wait_for('"summary"')), "summary")[0]
                receiving, sending = (mine, served) if direction else (served, mine)
                self.assertEqual(theirs["bytes"], served["bytes"])
                self.assertEqual(sending["datagrams"], 1049)
                self.assertEqual(sending["bytes"], MIB)
                self.assertEqual((receiving["datagrams"], receiving["bytes"], receiving["lost"],
                                  receiving["expected"], receiving["out_of_order"],
                                  receiving["duplicates"]), (1049, MIB, 0, 1049, 0, 0))
                self.assertGreaterEqual(receiving["jitter_ms"], 0)

    def test_the_text_shows_the_senders_line_and_the_receivers_loss(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-u", "-t2", "-b8m", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        lost = r"Lost 0 of (\d+) datagrams \(0\.00%\), 0 out of order, jitter \d+\.\d{3} ms\.\n"
        self.assertRegex(stdout, "^" + re.escape(
            CLIENT_BANNER + "Connecting to 127.0.0.1 port %d... Connected!\n" % port) +
            r"(?:\r---> CPS %s  KPS: %s  MPS: %s    )*" % (FIGURE, FIGURE, FIGURE) +
            summary_pattern("Done.", r"\d+") + r"\nServer:\nAvrg CPS .*\nPeek CPS .*\n"
            r"Received\. \d+ Kb transferred in \d+\.\d\d seconds\.\n" + lost + r"\n\n$")
        served = server.wait_for(WAITING, 2)
        self.assertRegex(served, r"\r---> MPS: %s  Lost: %s%%  Jitter: +\d+\.\d{3} ms    " %
                         (FIGURE, FIGURE))
        self.assertRegex(served, r"\nClient disconnected\. \d+ Kb transferred in \d+\.\d\d "
                                 r"seconds\.\n" + lost)

    def test_a_server_of_many_serves_sessions_beside_streams(self):
        server, port = self.json_server(["-N4"])
        directions = ([], [], ["-R"])
        clients = [self.start(["-u", "-json", "-m1", "-l1400", "-b10m", "-p%d" % port,
                               "127.0.0.1"] + direction) for direction in directions]
        status, _, _ = run(["-m10", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        for client, direction in zip(clients, directions):
            client.finish()
            lines = records(client.output)
            self.assertEqual(client.process.returncode, 0, client.output)
            receiving = of_event(lines, "summary" if direction else "peer_summary")[0]
            self.assertEqual((receiving["bytes"], receiving["lost"]), (MIB, 0))
        summaries = of_event(records(server.wait_for('"summary"', 4)), "summary")
        self.assertEqual(sorted(line["bytes"] for line in summaries), [MIB] * 3 + [10 * MIB])

    def test_a_server_of_many_shows_its_sessions_rate_and_peak(self):
        # Its live line and peak count a session's datagrams as a stream's bytes.
        for direction in ([], ["-R"]):
            with self.subTest(direction=direction):
                server, port = self.json_server(["-N4"])
                status, stdout, _ = run(["-u", "-json", "-t2", "-b20m", "-p%d" % port,
                                         "127.0.0.1"] + direction)
                self.assertEqual(status, 0, stdout)
                served = records(server.wait_for('"summary"'))
                sums = [line for line in of_event(served, "interval")
                        if line["connection"] is None]
                self.assertTrue(sums, served)
                self.assertAlmostEqual(sums[0]["bytes_per_second"] * 8 / 20e6, 1.0, delta=0.1)
                peak = of_event(served, "summary")[0]["peak_bytes_per_second"]
                self.assertAlmostEqual(peak * 8 / 20e6, 1.0, delta=0.1)
                # Told on the control line in whole bytes per second.
                told = of_event(records(stdout), "peer_summary")[0]
                self.assertAlmostEqual(told["peak_bytes_per_second"], peak, delta=1)
                server.stop()

    @unittest.skipIf(WINDOWS, "the Windows programs read no kernel figures")
    def test_a_session_beside_a_stream_leaves_the_sums_retransmits_known(self):
        server, port = self.json_server(["-N4"])
        stream = self.start(["-R", "-t3", "-p%d" % port, "127.0.0.1"])
        status, _, _ = run(["-u", "-t2", "-b10m", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        stream.finish()
        served = records(server.wait_for('"summary"', 2))
        sums = [line for line in of_event(served, "interval") if line["connection"] is None]
        self.assertGreaterEqual(len(sums), 2, served)
        self.assertNotIn(None, [line["retransmits"] for line in sums])

    def test_a_one_second_run_has_its_line_and_its_peak(self):
        # The line due as the time ends, after the pacer's last wait.
        server, port = self.json_server()
        for _ in range(3):
            status, stdout, _ = run(["-u", "-json", "-t1", "-p%d" % port, "127.0.0.1"])
            self.assertEqual(status, 0, stdout)
            lines = records(stdout)
            self.assertEqual(len(of_event(lines, "interval")), 1, stdout)
            self.assertGreater(of_event(lines, "summary")[0]["peak_bytes_per_second"], 0)

    def test_many_flows_each_with_a_session_and_a_share(self):
        for server_arguments, direction in ((["-N4"], []), (["-N4"], ["-R"]), ([], [])):
            with self.subTest(server=server_arguments, direction=direction):
                server, port = self.json_server(server_arguments)
                status, stdout, _ = run(["-u", "-N3", "-json", "-m3", "-l1000", "-b10m",
                                         "-p%d" % port, "127.0.0.1"] + direction)
                self.assertEqual(status, 0, stdout)
                lines = records(stdout)
                # Each flow's own summary and the server's of it, then the run's of each.
                mine = of_event(lines, "summary")
                theirs = of_event(lines, "peer_summary")
                self.assertEqual(sorted(line["connection"] for line in mine[:3]), [1, 2, 3])
                self.assertEqual(sorted(line["connection"] for line in theirs[:3]), [1, 2, 3])
                receiving = mine if direction else theirs
                for line in receiving[:3]:
                    self.assertEqual((line["bytes"], line["lost"], line["datagrams"]),
                                     (MIB, 0, 1049))
                self.assertEqual((receiving[3]["connection"], receiving[3]["connections"],
                                  receiving[3]["bytes"], receiving[3]["datagrams"],
                                  receiving[3]["lost"]), (None, 3, 3 * MIB, 3 * 1049, 0))
                # The server's time spans its flows as this end's does: at once,
                # or a server of one's in turn.
                self.assertAlmostEqual(theirs[3]["elapsed_ms"], mine[3]["elapsed_ms"], delta=400)
                served = of_event(records(server.wait_for('"summary"', 3)), "summary")
                self.assertEqual([line["bytes"] for line in served], [MIB] * 3)
                server.stop()

    def test_many_flows_lines_count_their_datagrams(self):
        # Not the control connection's bytes beside them, which carry none.
        server, port = self.json_server(["-N4"])
        status, stdout, _ = run(["-u", "-N2", "-json", "-t2", "-b20m",
                                 "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0, stdout)
        lines = records(stdout)
        sums = [line for line in of_event(lines, "interval") if line["connection"] is None]
        self.assertEqual(len(sums), 2, sums)
        for line in sums:
            self.assertAlmostEqual(line["bytes_per_second"] * 8 / 40e6, 1.0, delta=0.1)
        self.assertGreater(of_event(lines, "summary")[-1]["peak_bytes_per_second"], 0)
        server.stop()

    def test_stray_and_short_datagrams_are_counted_and_never_a_sessions(self):
        server, port = self.json_server()
        client = self.start(["-u", "-json", "-t3", "-b20m", "-p%d" % port, "127.0.0.1"])
        server.wait_for('"connected"')
        time.sleep(0.5)
        # Short ones, and whole headers of sessions that do not exist.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            for number in range(100):
                stranger.sendto(b"x" * (number % 20), ("127.0.0.1", port))
                stranger.sendto((0xFFFFFF00 + number).to_bytes(4, "big") + bytes(30),
                                ("127.0.0.1", port))
        client.finish()
        self.assertEqual(client.process.returncode, 0, client.output)
        served = of_event(records(server.wait_for('"summary"')), "summary")[0]
        sent = of_event(records(client.output), "summary")[0]
        self.assertEqual(served["stray"], 200)
        self.assertEqual((served["datagrams"], served["lost"]), (sent["datagrams"], 0))
        # An idle server given the same goes on serving.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            for number in range(100):
                stranger.sendto(b"y" * number, ("127.0.0.1", port))
        status, _, _ = run(["-u", "-m1", "-b20m", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)

    def test_an_opening_kept_from_before_a_session_is_that_session_s_alone(self):
        # Another session's opening, come while no session read the port:
        # kept for that session, never a stray of the next one.
        server, port = self.json_server(["-N4"])
        opening = (0x12345678).to_bytes(4, "big") + b"\xff" * 8 + bytes(8)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.sendto(opening, ("127.0.0.1", port))
        status, stdout, _ = run(["-u", "-json", "-m1", "-b20m", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0, stdout)
        served = of_event(records(server.wait_for('"summary"')), "summary")[0]
        self.assertEqual((served["stray"], served["lost"]), (0, 0))

    def test_a_server_that_does_not_answer_is_told_apart(self):
        # A plain TCP sink that never answers a hello: the client gives up after 5 s.
        port = free_port()
        with socket.socket() as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", port))
            listener.listen(1)
            status, stdout, _ = run(["-u", "-t1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual((status, stdout), (255, CLIENT_BANNER + "Connecting to 127.0.0.1 port "
                                                 "%d... Connected!\n\nERROR: The server does not "
                                                 "answer UDP requests.\n" % port))

    def test_a_taken_udp_port_is_the_bind_error(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            port = taken.getsockname()[1]
            status, stdout, _ = run(["-s", "-p%d" % port])
        self.assertEqual(status, 255)
        self.assertRegex(stdout, r"ERROR: Failed to bind\(\) listening socket \d+\)\.\n$")

    @unittest.skipIf(WINDOWS and not WINSOCK2, "Winsock 1.1 has no IPv6")
    def test_over_ipv6(self):
        server, port = self.json_server()
        status, stdout, _ = run(["-u", "-6", "-json", "-m1", "-l65527", "-b50m", "-p%d" % port,
                                 "::1"])
        self.assertEqual(status, 0, stdout)
        self.assertEqual(of_event(records(stdout), "peer_summary")[0]["lost"], 0)


@unittest.skipIf(WINDOWS, "the namespaces are Linux's")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class ThroughARouterThatDrops(RatewireTest):
    """A router namespace between a client and a server namespace, whose link
    to the server is a 50 Mbit/s token bucket: at 80 Mbit/s it drops."""

    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "u", "50mbit")
        # As on a wire, each datagram its own packet: a veth would otherwise
        # carry a batch the sender's kernel segments as one, and the queue
        # would count its drop once.
        ip("-n", cls.client, "link", "set", "dev", "u0a", "gso_max_segs", "1")
        # The token bucket sends on whichever core its timer or its next
        # packet runs, and each core queues what it sends for the server
        # apart: one core takes them all in the order they left the queue.
        core = min(os.sched_getaffinity(0))
        mask = ",".join(["%x" % (1 << core % 32)] + ["00000000"] * (core // 32))
        subprocess.run(["ip", "netns", "exec", cls.server, "sh", "-c",
                        "echo %s > /sys/class/net/u1a/queues/rx-0/rps_cpus" % mask],
                       check=True)

    def server_socket_drops(self):
        shown = subprocess.run(["ip", "netns", "exec", self.server, "cat", "/proc/net/snmp"],
                               capture_output=True, text=True, check=True).stdout
        names, values = [line.split() for line in shown.splitlines() if line.startswith("Udp:")]
        return int(values[names.index("RcvbufErrors")])

    def router_drops(self):
        shown = subprocess.run(["tc", "-s", "-n", self.router, "qdisc", "show", "dev", "u1b"],
                               capture_output=True, text=True, check=True).stdout
        return int(re.search(r"dropped (\d+)", shown).group(1))

    def test_the_lost_datagrams_are_those_the_router_dropped(self):
        server = self.start(["-s", "-json"], wrapper=["ip", "netns", "exec", self.server])
        server.wait_for("\n")
        before = self.router_drops() + self.server_socket_drops()
        # On one core: a sender that moves between cores hands consecutive
        # datagrams to two cores' receive queues, which may pass each other.
        core = str(min(os.sched_getaffinity(0)))
        status, stdout, _ = run(["-u", "-json", "-b80m", "-t5", ROUTED_SERVER_ADDRESS],
                                wrapper=["ip", "netns", "exec", self.client, "taskset", "-c", core])
        self.assertEqual(status, 0, stdout)
        # What the queue dropped, and what a loaded machine's own socket may have.
        dropped = self.router_drops() + self.server_socket_drops() - before
        theirs = of_event(records(stdout), "peer_summary")[0]
        self.assertGreater(theirs["lost"], 1000)
        # The control connection's few segments pass the same queue.
        self.assertLessEqual(theirs["lost"], dropped)
        self.assertLessEqual(dropped - theirs["lost"], 20)
        self.assertEqual(theirs["out_of_order"], 0)


@unittest.skipIf(WINDOWS, "the namespaces are Linux's")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class AboveTheLinksMtu(RatewireTest):
    """A client and a server namespace joined by a veth of MTU 1500, and
    datagrams larger than it: the system fragments them at any rate."""

    @classmethod
    def setUpClass(cls):
        tag = str(os.getpid())
        cls.client, cls.server = "rwmc-" + tag, "rwms-" + tag
        for name in (cls.client, cls.server):
            ip("netns", "add", name)
            ip("-n", name, "link", "set", "lo", "up")
        cls.addClassCleanup(lambda: [subprocess.run(["ip", "netns", "del", name],
                                                    capture_output=True)
                                     for name in (cls.client, cls.server)])
        ip("link", "add", "m0a", "netns", cls.client, "mtu", "1500", "type", "veth",
           "peer", "name", "m0b", "netns", cls.server, "mtu", "1500")
        for name, device, address in ((cls.client, "m0a", "192.0.2.2/24"),
                                      (cls.server, "m0b", "192.0.2.1/24")):
            ip("-n", name, "addr", "add", address, "dev", device)
            ip("-n", name, "link", "set", device, "up")

    def test_datagrams_larger_than_the_mtu_go_at_every_rate(self):
        server = self.start(["-s"], wrapper=["ip", "netns", "exec", self.server])
        server.wait_for("Waiting")
        for rate in ("1m", "50m", "200m"):
            with self.subTest(rate=rate):
                status, stdout, _ = run(["-u", "-l2000", "-b" + rate, "-t2", "-json",
                                         "192.0.2.1"],
                                        wrapper=["ip", "netns", "exec", self.client])
                self.assertEqual(status, 0, stdout)
                theirs = of_event(records(stdout), "peer_summary")[0]
                self.assertGreater(theirs["datagrams"], 0)


if __name__ == "__main__":
    unittest.main()

"""A TCP sender's figures on a 100 Mbit/s link between two namespaces (a
router's token bucket): its live lines and peak count what the receiver
acknowledged, not what filled the socket's buffer; its intervals keep to the
second however large the buffers; its -O average is the receiver's for the
same span. What the receiving end counted is the link's figure."""
import json
import subprocess
import sys
import time
import unittest

from harness import (CAN_MAKE_NAMESPACES, ROUTED_SERVER_ADDRESS, TIMEOUT, WINDOWS, RatewireTest,
                     free_port, make_routed_namespaces, run)

# The client namespace's address, where a sending server listens so that
# what it sends crosses the bucket.
CLIENT_ADDRESS = "192.0.2.2"


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


# direction None: any (a server names even a one-way connection's).
def intervals(lines, connection=1, direction=None):
    return [line for line in lines if line["event"] == "interval" and
            line["connection"] == connection and direction in (None, line.get("direction"))]


def summaries(lines, connection=1, direction=None):
    return [line for line in lines if line["event"] == "summary" and
            line["connection"] == connection and direction in (None, line.get("direction"))]


def listening(pid, port):
    """Whether the process's namespace has a socket listening on port."""
    with open("/proc/%d/net/tcp" % pid) as table:
        return any(row.split()[1].endswith(":%04X" % port) and row.split()[3] == "0A"
                   for row in table.read().splitlines()[1:])


class _ShapedLinkTest(RatewireTest):
    """Runs across the namespaces of make_routed_namespaces."""
    def serve(self, namespace, arguments):
        """A JSON server in namespace, listening; returns it and its port."""
        port = free_port()
        server = self.start(["-s", "-json", "-p%d" % port] + arguments,
                            wrapper=["ip", "netns", "exec", namespace])
        deadline = time.monotonic() + TIMEOUT
        while not listening(server.process.pid, port):
            self.assertLess(time.monotonic(), deadline, "the server never listened")
            time.sleep(0.05)
        return server, port

    def run_client(self, namespace, arguments):
        status, stdout, stderr = run(["-json"] + arguments,
                                     wrapper=["ip", "netns", "exec", namespace])
        self.assertEqual(status, 0, stderr + stdout)
        return records(stdout)

    def server_records(self, server, summaries_wanted=1):
        server.wait_for('"event":"summary"', summaries_wanted)
        server.stop()
        return records(server.output)

    def assertCloseTo(self, figure, expected, within, what):
        self.assertLess(abs(figure / expected - 1), within,
                        "%s: %.0f against %.0f" % (what, figure, expected))


@unittest.skipIf(WINDOWS, "the Windows programs count what their sends handed over")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class OnAShapedLink(_ShapedLinkTest):  # slow: runs of 10 s over the link
    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "a", "100mbit")

    def assertSenderCountsTheLink(self, sent, received, sender_summary):
        """Every interval of the sender after the first within 1% of the
        receiver's for the same second, and its peak of the receiver's."""
        self.assertGreater(len(sent), 2)
        for line, arrived in list(zip(sent, received))[1:]:
            self.assertCloseTo(line["bytes_per_second"], arrived["bytes_per_second"], 0.01,
                               "interval at %d ms" % line["elapsed_ms"])
        self.assertCloseTo(sender_summary["peak_bytes_per_second"],
                           max(line["bytes_per_second"] for line in received), 0.01, "peak")

    def test_a_client_with_omitted_seconds_keeps_time_and_agrees_with_the_server(self):
        for buffers in ([], ["-w4M"]):
            with self.subTest(buffers=buffers):
                server, port = self.serve(self.server, ["-O2", "-l128K"])
                lines = self.run_client(self.client, ["-t10", "-O2", "-l128K", "-p%d" % port] +
                                        buffers + [ROUTED_SERVER_ADDRESS])
                served = self.server_records(server)
                sent = intervals(lines)
                self.assertEqual(len(sent), 10)
                for line in sent:
                    self.assertLessEqual(abs(line["interval_ms"] - 1000), 20, line)
                self.assertEqual([line.get("omitted", False) for line in sent],
                                 [True, True] + [False] * 8)
                summary = summaries(lines)[0]
                self.assertSenderCountsTheLink(sent, intervals(served), summary)
                # The server's own -O2 summary: its bytes and time from its
                # second 2 to its close.
                self.assertCloseTo(summary["average_bytes_per_second"],
                                   summaries(served)[0]["average_bytes_per_second"], 0.005,
                                   "average after -O2")

    def test_intervals_of_other_lengths_keep_to_their_time(self):
        server, port = self.serve(self.server, ["-l128K"])
        lines = self.run_client(self.client, ["-t3", "-i0.5", "-l256K", "-w4M", "-p%d" % port,
                                              ROUTED_SERVER_ADDRESS])
        self.server_records(server)
        sent = intervals(lines)
        # Six in the time, and a seventh while 8 MB of buffers drain.
        self.assertGreaterEqual(len(sent), 6)
        self.assertLessEqual(abs(sent[5]["elapsed_ms"] - 3000), 10)
        for line in sent:
            self.assertLessEqual(abs(line["interval_ms"] - 500), 10, line)

    def test_a_sending_server_counts_what_its_client_took(self):
        # Started with -R, or asked to by its client's hello.
        for reverse in (["-R"], []):
            with self.subTest(reverse=reverse):
                server, port = self.serve(self.client, reverse + ["-l128K"])
                received = intervals(self.run_client(
                    self.server, ["-R", "-t4", "-l128K", "-p%d" % port, CLIENT_ADDRESS]))
                served = self.server_records(server)
                self.assertSenderCountsTheLink(intervals(served), received,
                                               summaries(served)[0])

    def test_each_way_of_a_connection_and_each_stream_of_many(self):
        # Both ways, the client's sending across the bucket, then the server's.
        for near, far, address in ((self.client, self.server, ROUTED_SERVER_ADDRESS),
                                   (self.server, self.client, CLIENT_ADDRESS)):
            server, port = self.serve(far, ["-l128K"])
            lines = self.run_client(near, ["-d", "-t4", "-l128K", "-p%d" % port, address])
            served = self.server_records(server, 2)
            sender, receiver = (lines, served) if near == self.client else (served, lines)
            self.assertSenderCountsTheLink(intervals(sender, 1, "send"),
                                           intervals(receiver, 1, "receive"),
                                           summaries(sender, 1, "send")[0])
        # Two streams, their sum.
        server, port = self.serve(self.server, ["-N2", "-l128K"])
        lines = self.run_client(self.client, ["-N2", "-t4", "-l128K", "-p%d" % port,
                                              ROUTED_SERVER_ADDRESS])
        served = self.server_records(server, 2)
        self.assertSenderCountsTheLink(intervals(lines, None), intervals(served, None),
                                       summaries(lines, None)[0])

    def read_slowly(self, *arguments):
        """SLOW_READER in the server's namespace, once it has begun."""
        reader = subprocess.Popen(["ip", "netns", "exec", self.server, sys.executable, "-c",
                                   SLOW_READER] + [str(argument) for argument in arguments],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(reader.wait, TIMEOUT)
        self.addCleanup(reader.kill)
        self.assertEqual(reader.stdout.readline(), "ready\n")
        return reader

    def assertEachSecondCountsTheReader(self, sent, lines):
        self.assertGreaterEqual(len(sent), lines)
        for line in sent:
            self.assertLessEqual(abs(line["interval_ms"] - 1000), 20, line)
        # Past the first second, when the reader's buffer has filled: about
        # what it reads.
        for line in sent[1:lines]:
            self.assertGreater(line["bytes_per_second"], 0.5e6, line)
            self.assertLess(line["bytes_per_second"], 2e6, line)

    def test_a_sender_whose_reader_is_slow_reports_each_second_until_its_buffers_drain(self):
        # A sending server, its reader reading for 5 s and then resetting:
        # 4.5 s of sending, after the half second the server waits for a hello.
        server, port = self.serve(self.client, ["-R"])
        self.read_slowly("connect", CLIENT_ADDRESS, port, 5).wait(TIMEOUT)
        self.assertEachSecondCountsTheReader(intervals(self.server_records(server)), 4)
        # A client sending for 2 s into 4 MB of buffers, read to their end:
        # about 5 s in all.
        port = free_port()
        reader = self.read_slowly("accept", "0.0.0.0", port, 0)
        lines = self.run_client(self.client, ["-t2", "-w2M", "-p%d" % port,
                                              ROUTED_SERVER_ADDRESS])
        reader.wait(TIMEOUT)
        self.assertEachSecondCountsTheReader(intervals(lines), 4)


@unittest.skipIf(WINDOWS, "the Windows programs count what their sends handed over")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class BehindASlowLink(_ShapedLinkTest):  # 4 MB buffers that drain at 10 Mbit/s
    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "q", "10mbit")

    def test_a_timed_receiving_client_that_resets_ends_a_sending_servers_run_well(self):
        # The client stops at its 2 s and resets a second later, while more
        # than a second of the server's buffers is still on its way: the
        # server counts what its client took by its time, and serves on.
        for streams in ([], ["-N2"]):
            with self.subTest(streams=streams):
                server, port = self.serve(self.client, ["-w4M"] + streams)
                lines = self.run_client(self.server, ["-R", "-t2", "-w4M", "-p%d" % port] +
                                        streams + [CLIENT_ADDRESS])
                server.wait_for('"event":"summary"', len(streams) + 1)
                self.assertIsNone(server.process.poll(), server.output)
                served = [line for line in self.server_records(server, len(streams) + 1)
                          if line["event"] in ("summary", "error")]
                self.assertEqual([line["event"] for line in served],
                                 ["summary"] * (len(streams) + 1), server.output)
                self.assertNotIn("ERROR", server.output)
                self.assertCloseTo(sum(line["bytes"] for line in served),
                                   summaries(lines, 1 if not streams else None)[0]["bytes"],
                                   0.05, "the server's bytes")


# Reads 1 MB a second on a connection to (connect) or from (accept) its
# address and port, for its seconds and then resetting it, or with 0 to its
# end; says "ready" once it connected or listens.
SLOW_READER = """
import socket, struct, sys, time
way, address, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
if way == "connect":
    reader = socket.create_connection((address, port), timeout=60)
    print("ready", flush=True)
else:
    listener = socket.create_server((address, port))
    print("ready", flush=True)
    reader = listener.accept()[0]
reader.settimeout(60)
start = time.monotonic()
taken = 0
while not seconds or time.monotonic() - start < seconds:
    data = reader.recv(65536)
    if not data:
        break
    taken += len(data)
    time.sleep(max(0.0, taken / 1e6 - (time.monotonic() - start)))
if seconds:
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
reader.close()
"""


if __name__ == "__main__":
    unittest.main()

"""-N on the client: its streams connect first and begin at one instant,
each timed from it, share a shaped link evenly, print a closing line each,
and tell a server that served them one after another from one that served
them together."""
import json
import re
import socket
import threading
import time
import unittest

from harness import (CAN_MAKE_NAMESPACES, HELLO_MAGIC, RATE_FIGURES, ROUTED_SERVER_ADDRESS,
                     TIMEOUT, WAITING, WINDOWS, RatewireTest, make_routed_namespaces, run)


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def served_in_turn(streams):
    return ("\nERROR: The server served these streams one after another; start it with -N%d "
            "to serve them at once.\n" % streams)


def many_sinks(test):
    """A plain listener that takes every connection at once, each read to its
    end on a thread of its own, as nc's or any sink's would be. Returns its
    port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(TIMEOUT)
    test.addCleanup(listener.close)

    def drain(connection):
        with connection:
            while connection.recv(1 << 16):
                pass

    def accept_all():
        try:
            while True:
                connection, _ = listener.accept()
                threading.Thread(target=drain, args=(connection,), daemon=True).start()
        except OSError:
            pass

    threading.Thread(target=accept_all, daemon=True).start()
    return listener.getsockname()[1]


class StreamLines(RatewireTest):
    def test_each_stream_has_its_closing_line_in_order_above_the_run_s_summary(self):
        server, port = self.start_server(arguments=["-N3", "-l64K"])
        status, stdout, _ = run(["-N3", "-m3", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        seconds = r"(\d+\.\d\d)"
        tail = re.search(
            r"\nStream 1: (\d+) Kb transferred in %s seconds\."
            r"\nStream 2: (\d+) Kb transferred in %s seconds\."
            r"\nStream 3: (\d+) Kb transferred in %s seconds\."
            r"\nAvrg %s\nPeek %s\nDone\. 3072 Kb transferred in %s seconds\.\n\n\n$" % (
                seconds, seconds, seconds, RATE_FIGURES, RATE_FIGURES, seconds), stdout)
        self.assertIsNotNone(tail, stdout[-600:])
        # -m3 is shared 1 MiB a stream; no stream outlasts the run.
        self.assertEqual([tail.group(i) for i in (1, 3, 5)], ["1024"] * 3)
        for i in (2, 4, 6):
            self.assertLessEqual(float(tail.group(i)), float(tail.group(7)))

    def test_a_connection_both_ways_alone_has_no_stream_lines(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-d", "-t1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertNotIn("Stream ", stdout)


class ServedTogether(RatewireTest):
    def test_streams_taken_one_after_another_are_told_after_the_figures(self):
        # A plain server keeps the second stream unread in its queue and the
        # third unconnected until the first has ended.
        for streams, arguments in ((3, ["-m10"]), (2, ["-json", "-t3"])):
            with self.subTest(streams=streams):
                server, port = self.start_server()
                status, stdout, _ = run(["-N%d" % streams, "-p%d" % port, "127.0.0.1"] + arguments)
                self.assertEqual(status, 255)
                if "-json" in arguments:
                    last = records(stdout)[-2:]
                    self.assertEqual(last[0]["event"], "summary")
                    self.assertEqual((last[1]["event"], last[1]["message"]),
                                     ("error", served_in_turn(streams).strip()))
                else:
                    self.assertRegex(stdout, r"\nDone\. 10240 Kb transferred in \d+\.\d\d "
                                             r"seconds\.\n\n\n" + re.escape(served_in_turn(3)) + "$")
                server.wait_for(WAITING, streams + 1)
                server.stop()

    def test_streams_taken_one_after_another_are_told_when_the_later_ends_first(self):
        # A server of one at a time that closes the second connection before
        # the first, as a busy machine may make it seem to the client.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        port = listener.getsockname()[1]

        def serve():
            with listener:
                first, _ = listener.accept()
                with first:
                    while first.recv(65536):
                        pass
                    second, _ = listener.accept()
                    with second:
                        while second.recv(65536):
                            pass
                    time.sleep(0.2)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        status, stdout, _ = run(["-N2", "-json", "-t3", "-p%d" % port, "127.0.0.1"])
        server.join(TIMEOUT)
        self.assertEqual(status, 255, stdout)
        last = records(stdout)[-1]
        self.assertEqual((last["event"], last["message"]),
                         ("error", served_in_turn(2).strip()))

    def test_a_stream_asks_to_be_sent_to_as_the_streams_begin_or_before_a_server_gives_up(self):
        # A server asked to send times itself from the hello, so a stream
        # connected early says it only once the others have connected; but
        # a server started with -R waits half a second for one, so it says
        # it within that however long the others take. This listener's
        # full queue holds the third stream's connect back.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        self.start(["-N4", "-R", "-t1", "-p%d" % listener.getsockname()[1], "127.0.0.1"])
        listener.settimeout(TIMEOUT)
        first, _ = listener.accept()
        accepted = time.monotonic()
        with first:
            first.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                first.recv(64)
            first.settimeout(TIMEOUT)
            self.assertEqual(first.recv(len(HELLO_MAGIC)), HELLO_MAGIC)
            # Well before the 2 s the streams wait for a connect.
            self.assertLess(time.monotonic() - accepted, 1.5)

    def test_plain_sinks_that_take_every_stream_at_once_are_not_told(self):
        port = many_sinks(self)
        status, stdout, _ = run(["-N4", "-t3", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0, stdout[-300:])
        self.assertNotIn("ERROR", stdout)


@unittest.skipIf(WINDOWS, "the shaped link is made of Linux network namespaces")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class OnAShapedLink(RatewireTest):  # slow
    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "p", "100mbit")

    def in_namespace(self, name):
        return ["ip", "netns", "exec", name]

    def test_four_streams_begin_at_one_instant_and_share_the_link(self):
        server = self.start(["-s", "-json", "-N4", "-l128K"],
                            wrapper=self.in_namespace(self.server))
        server.wait_for('"start"')  # written once it listens
        # Under cubic: bbr drops segments on a queue this short and shares
        # it by luck, iperf3's streams as much; bench/fairness.py sets the
        # two side by side over longer queues too.
        status, stdout, _ = run(["-json", "-N4", "-t6", "-l128K", "-Ccubic",
                                 ROUTED_SERVER_ADDRESS], wrapper=self.in_namespace(self.client))
        self.assertEqual(status, 0)
        lines = records(stdout)
        self.assertNotIn("error", [line["event"] for line in lines])
        # One instant: every stream's every interval ends as long after its
        # start as every other's.
        intervals = [line for line in lines if line["event"] == "interval"]
        self.assertGreaterEqual(len(intervals), 5 * 5)
        for i in range(0, len(intervals), 5):
            group = intervals[i:i + 5]
            self.assertEqual(len({line["elapsed_ms"] for line in group[:4]}), 1, group)
        served = records(server.wait_for('"summary"', 4))
        rates = [line["bytes"] / line["elapsed_ms"] for line in served
                 if line["event"] == "summary"]
        self.assertEqual(len(rates), 4)
        self.assertGreater(min(rates) / (sum(rates) / 4), 0.5, rates)

    def test_a_server_of_one_at_a_time_is_told_and_a_server_of_four_is_not(self):
        for arguments in (["-s"], ["-s", "-N4"]):
            with self.subTest(server=" ".join(arguments)):
                server = self.start(arguments, wrapper=self.in_namespace(self.server))
                server.wait_for(WAITING)
                status, stdout, _ = run(["-N4", "-t3", ROUTED_SERVER_ADDRESS],
                                        wrapper=self.in_namespace(self.client))
                if arguments == ["-s"]:
                    self.assertEqual(status, 255)
                    self.assertTrue(stdout.endswith(served_in_turn(4)), stdout[-300:])
                else:
                    self.assertEqual(status, 0)
                    self.assertNotIn("ERROR", stdout)
                server.stop()


if __name__ == "__main__":
    unittest.main()

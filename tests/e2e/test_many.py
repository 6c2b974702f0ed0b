"""-N: a server that serves many clients at once, each on a thread of its
own, and a client that sends (or receives) many streams at once."""
import json
import re
import socket
import threading
import time
import unittest

from harness import (IDLE_LIMIT, RATE_FIGURES, SEND_TO_A_GONE_PEER, SERVER_BANNER, TIMEOUT,
                     WAITING, RatewireTest, error_code, run, summary_pattern)

CONNECTED = r"\nClient connected from 127\.0\.0\.1\n"
LIVE_LINE = r"\r---> " + RATE_FIGURES
# Among many, each summary says whose it is.
SERVED = r"\nConnection \d+ from 127\.0\.0\.1:" + summary_pattern("Client disconnected.", r"\d+")
RECV_TIMED_OUT = r"\nERROR - recv\(\) failed %d\.\n" % error_code("ETIMEDOUT")


def refused(connections):
    return r"\nRefused 127\.0\.0\.1: all %d connections are in use\.\n" % connections


def whole_messages(output, *others):
    """True when the output is nothing but whole messages, one after another:
    none torn by another's."""
    message = "|".join([re.escape(WAITING), CONNECTED, LIVE_LINE, SERVED] + list(others))
    return re.fullmatch(re.escape(SERVER_BANNER) + "(?:%s)*" % message, output) is not None


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def kilobytes_served(output):
    return sorted(int(k) for k in re.findall(r"Client disconnected\. (\d+) Kb", output))


class Sender:
    """A plain TCP client that sends exactly byte_count bytes, spread over
    about seconds, then closes."""

    def __init__(self, port, byte_count, seconds):
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.thread = threading.Thread(target=self._send, args=(byte_count, seconds), daemon=True)

    def _send(self, byte_count, seconds):
        steps = 20
        with self.connection:
            for step in range(steps):
                self.connection.sendall(bytes(byte_count // steps))
                time.sleep(seconds / steps)
            self.connection.sendall(bytes(byte_count % steps))

    def start(self):
        self.thread.start()
        return self

    def join(self):
        self.thread.join(TIMEOUT)


class ManyClients(RatewireTest):
    def test_four_at_once_are_counted_exactly_and_a_fifth_is_refused_at_once(self):
        server, port = self.start_server(arguments=["-N4", "-l64K"])
        sizes = [1, 2, 3, 4]  # MiB, each sent over about 2 s
        senders = [Sender(port, size * 1048576, 2.0) for size in sizes]
        server.wait_for("Client connected from", 4)
        for sender in senders:
            sender.start()
        started = time.monotonic()
        status, stdout, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertLess(time.monotonic() - started, 5, "refused at once, not queued")
        self.assertEqual(status, 255)
        self.assertRegex(stdout, SEND_TO_A_GONE_PEER)
        for sender in senders:
            sender.join()
        output = server.wait_for("Client disconnected.", 4)
        output = server.wait_for(WAITING, 2)
        self.assertEqual(kilobytes_served(output), [size * 1024 for size in sizes])
        self.assertEqual(len(re.findall(refused(4), output)), 1)
        self.assertIn("\r---> ", output, "the sum's live line")
        self.assertTrue(whole_messages(output, refused(4)), output)
        # Waiting again once none is served, and a slot free for the next.
        self.assertTrue(output.endswith(WAITING))
        status, _, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)

    def test_a_client_of_many_streams_sends_its_amount_exactly(self):
        server = self.start(["-s", "-json", "-N4", "-p0"])
        port = records(server.wait_for("\n"))[0]["port"]
        status, stdout, _ = run(["-json", "-N4", "-m10", "-l4K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        lines = records(stdout)
        connected = [line["connection"] for line in lines if line["event"] == "connected"]
        self.assertEqual(connected, [1, 2, 3, 4])
        summaries = [line for line in lines if line["event"] == "summary"]
        self.assertEqual(sorted(s["connection"] for s in summaries[:-1]), [1, 2, 3, 4])
        self.assertEqual(sum(s["bytes"] for s in summaries[:-1]), 10 * 1048576)
        run_summary = summaries[-1]
        self.assertEqual((run_summary["connection"], run_summary["connections"],
                          run_summary["bytes"]), (None, 4, 10 * 1048576))
        served = records(server.wait_for('"summary"', 4))
        self.assertEqual(sum(line["bytes"] for line in served if line["event"] == "summary"),
                         10 * 1048576)
        self.assertEqual(sorted(line["connection"] for line in served
                                if line["event"] == "connected"), [1, 2, 3, 4])

    def test_each_sample_gives_every_connection_and_their_sum_at_one_moment(self):
        server, port = self.start_server(arguments=["-N3", "-l64K"])
        status, stdout, _ = run(["-json", "-N3", "-t3", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        lines = records(stdout)
        groups, group = [], []
        for line in lines:
            if line["event"] == "interval":
                group.append(line)
                if line["connection"] is None:
                    groups.append(group)
                    group = []
        self.assertEqual(group, [])
        self.assertGreaterEqual(len(groups), 2)
        # Every connection being served, each once; near the end one that
        # started first may have ended.
        self.assertEqual(sorted(line["connection"] for line in groups[0][:-1]), [1, 2, 3])
        for group in groups:
            each, total = group[:-1], group[-1]
            numbers = [line["connection"] for line in each]
            self.assertEqual(len(set(numbers)), len(numbers))
            self.assertLessEqual(set(numbers), {1, 2, 3})
            self.assertEqual(total["bytes"], sum(line["bytes"] for line in each))
            # Null where the system gives no figure: then in the sum too.
            retransmits = [line["retransmits"] for line in each]
            self.assertEqual(total["retransmits"],
                             None if None in retransmits else sum(retransmits))
            self.assertIsNone(total["rtt_us"])
        run_summary = lines[-1]
        self.assertGreater(run_summary["peak_bytes_per_second"], 0)
        self.assertGreaterEqual(run_summary["elapsed_ms"], 3000)
        streams = [line for line in lines if line["event"] == "summary" and line["connection"]]
        self.assertEqual(sum(s["bytes"] for s in streams), run_summary["bytes"])
        self.assertEqual(kilobytes_served(server.wait_for("Client disconnected.", 3)),
                         sorted(s["bytes"] // 1024 for s in streams))

    def test_streams_to_a_server_of_one_at_a_time_are_served_in_turn(self):
        # A backlog of 0 holds one connection beside the one being served.
        server, port = self.start_server()
        status, stdout, _ = run(["-N2", "-m10", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Done. 10240 Kb", stdout)
        self.assertEqual(sum(kilobytes_served(server.wait_for(WAITING, 3))), 10240)

    def test_reverse_streams_from_a_server_of_many(self):
        server, port = self.start_server(arguments=["-N2", "-R", "-m4"])
        status, stdout, _ = run(["-N2", "-R", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Done. 8192 Kb", stdout)
        self.assertEqual(kilobytes_served(server.wait_for(WAITING, 2)), [4096, 4096])


class ASilentClientAmongMany(RatewireTest):  # slow
    def test_is_given_up_at_the_idle_limit_while_the_others_go_on(self):
        server, port = self.start_server(arguments=["-N3"])
        silent = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(silent.close)
        server.wait_for("Client connected from")
        # Two that trickle past the limit, and stop after it.
        senders = [Sender(port, 40 * 1024, IDLE_LIMIT + 5).start() for _ in range(2)]
        output = server.wait_for("recv() failed", 1, IDLE_LIMIT + TIMEOUT)
        self.assertNotIn("Client disconnected. 40 Kb", output)
        for sender in senders:
            sender.join()
        output = server.wait_for(WAITING, 2, TIMEOUT)
        self.assertRegex(output, RECV_TIMED_OUT + r"\nConnection \d+ from 127\.0\.0\.1:" +
                         summary_pattern("Client disconnected.", 0))
        self.assertEqual(kilobytes_served(output), [0, 40, 40])
        self.assertTrue(whole_messages(output, RECV_TIMED_OUT), output)


if __name__ == "__main__":
    unittest.main()

"""-N: a server that serves many clients at once, each on a thread of its
own, and a client that sends (or receives) many streams at once."""
import json
import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest

from harness import (CLIENT_BANNER, HAS_IPV6, IDLE_LIMIT, RATE_FIGURES, SANITIZED,
                     SEND_TO_A_GONE_PEER, SERVER_BANNER, TIMEOUT, WAITING, WINDOWS, RatewireTest, console_text,
                     error_code, free_port, resident_kilobytes, run, summary_pattern,
                     wait_until_listening)

CONNECTED = r"\nClient connected from 127\.0\.0\.1\n"
LIVE_LINE = r"\r---> " + RATE_FIGURES
# Among many, each summary says whose it is.
SERVED = r"\nConnection \d+ from 127\.0\.0\.1:\d+(?:, [a-zA-Z ]+)?:" + summary_pattern("Client disconnected.", r"\d+")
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

    def __init__(self, port, byte_count, seconds, address="127.0.0.1"):
        self.connection = socket.create_connection((address, port), timeout=TIMEOUT)
        self.port = self.connection.getsockname()[1]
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


class ServersLog(RatewireTest):
    """A server of many names each connection by its client's port, and by
    what the client asked where that is more than a plain send."""
    ASKED = ((["-R"], ", sending"), (["-d"], ", both ways"), (["-u"], ", UDP"),
             (["-u", "-R"], ", UDP sending"))

    def serve_all(self, json_lines):
        """Two plain clients from one address at once (and one over ::1),
        then a client of each kind that asks. Returns the server's output
        once all are summarized, and the plain clients' ports."""
        port = free_port()
        server = self.start(["-s", "-N4", "-p%d" % port] + (["-json"] if json_lines else []))
        wait_until_listening(port)
        plain = [Sender(port, 1048576, 1.0) for _ in range(2)]
        if HAS_IPV6:
            plain.append(Sender(port, 1048576, 1.0, address="::1"))
        for sender in plain:
            sender.start()
        for sender in plain:
            sender.join()
        for asked, _ in self.ASKED:
            status, _, _ = run(asked + ["-t1", "-p%d" % port, "127.0.0.1"])
            self.assertEqual(status, 0, asked)
        # -d ends in Sent. and Received., one summary each way.
        ends = ('"summary"', len(plain) + 5) if json_lines else ("disconnected.", len(plain) + 3)
        return server.wait_for(*ends), [sender.port for sender in plain]

    def test_text_names_the_port_and_what_was_asked(self):
        output, ports = self.serve_all(False)
        expected = [r"127\.0\.0\.1:%d" % port for port in ports[:2]]
        if HAS_IPV6:
            expected.append(r"\[::1\]:%d" % ports[2])
        for _, said in self.ASKED:
            expected += [r"127\.0\.0\.1:\d+" + said] * (2 if said == ", both ways" else 1)
        whose = re.findall(r"\nConnection \d+ from (\S+(?:, [\w ]+)?):\nAvrg ", output)
        self.assertEqual(len(whose), len(expected), output)
        for pattern in expected:
            matching = [w for w in whose if re.fullmatch(pattern, w)]
            self.assertTrue(matching, (pattern, whose))
            whose.remove(matching[0])

    def test_json_names_the_port_and_the_direction(self):
        output, ports = self.serve_all(True)
        lines = records(output)
        connected = {r["connection"]: r for r in lines if r["event"] == "connected"}
        self.assertEqual({r["direction"] for r in connected.values()}, {None},
                         "not known before the opening")
        # Every later record of a connection names the port its connected record did.
        for record in lines:
            if record.get("connection") is not None and record["event"] != "connected":
                self.assertEqual(record["peer_port"],
                                 connected[record["connection"]]["peer_port"], record)
        summaries = [(r["peer_port"], r["direction"]) for r in lines if r["event"] == "summary"]
        for port in ports:
            self.assertIn((port, "receive"), summaries)
        # -R and -u -R send; -u receives; each of -d's two flows says its own way.
        self.assertEqual(sorted(direction for port, direction in summaries if port not in ports),
                         ["receive", "receive", "send", "send", "send"])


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
        served_before = 0
        # Shares that divide evenly, and a remainder of one byte.
        for streams, megabytes in ((4, 10), (3, 1)):
            with self.subTest(streams=streams):
                amount = megabytes * 1048576
                status, stdout, stderr = run(["-json", "-N%d" % streams, "-m%d" % megabytes,
                                              "-l4K", "-p%d" % port, "127.0.0.1"])
                self.assertEqual(status, 0, stdout[-500:] + stderr[-500:])
                lines = records(stdout)
                numbers = list(range(1, streams + 1))
                connected = [line["connection"] for line in lines if line["event"] == "connected"]
                self.assertEqual(connected, numbers)
                summaries = [line for line in lines if line["event"] == "summary"]
                self.assertEqual(sorted(s["connection"] for s in summaries[:-1]), numbers)
                self.assertEqual(sum(s["bytes"] for s in summaries[:-1]), amount)
                run_summary = summaries[-1]
                self.assertEqual((run_summary["connection"], run_summary["connections"],
                                  run_summary["bytes"]), (None, streams, amount))
                # Each stream's CPU time is its own thread's: together no
                # more than the run's.
                self.assertLessEqual(
                    sum(s["cpu_user_s"] + s["cpu_system_s"] for s in summaries[:-1]),
                    run_summary["cpu_user_s"] + run_summary["cpu_system_s"] + 0.01)
                served_before += streams
                served = records(server.wait_for('"summary"', served_before))
                summaries = [line for line in served if line["event"] == "summary"]
                self.assertEqual(sum(line["bytes"] for line in summaries[-streams:]), amount)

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

    def test_a_later_streams_failed_connect_ends_the_run_with_its_line_whole(self):
        # A listener that takes the first stream and then goes away.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        first = []

        def take_the_first():
            connection, _ = listener.accept()
            first.append(connection)
            listener.close()

        taker = threading.Thread(target=take_the_first, daemon=True)
        taker.start()
        self.addCleanup(lambda: [connection.close() for connection in first])
        status, stdout, stderr = run(["-N3", "-t5", "-p%d" % port, "127.0.0.1"])
        taker.join(TIMEOUT)
        self.assertEqual(status, 255)
        # The third connect is refused; the second, or on a busy machine the
        # third too, may have come in time for the listener's queue, and a
        # send meet the reset first, or the connect itself: the reset came
        # before its thread woke to the connection made.
        failed_connect = "|".join(
            re.escape("\nERROR: Failed to connect() socket %d).\n" % error_code(name))
            for name in ("ECONNREFUSED", "ECONNRESET"))
        self.assertRegex(stdout, "^" + re.escape(
            CLIENT_BANNER + "Connecting to 127.0.0.1 port %d..." % port) + (
                "(?:(?:%s)$|(?: Connected!\n)?%s)") % (failed_connect, SEND_TO_A_GONE_PEER))
        self.assertRegex(stderr, r"^  \(.+\)\n$")

    def test_streams_to_a_server_of_one_at_a_time_are_served_in_turn(self):
        # A backlog of 0 holds one connection beside the one being served.
        server, port = self.start_server()
        status, stdout, _ = run(["-N2", "-m10", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Done. 10240 Kb", stdout)
        self.assertEqual(sum(kilobytes_served(server.wait_for(WAITING, 3))), 10240)

    def test_a_receiving_server_of_many_ignores_its_own_time(self):
        server = self.start(["-s", "-json", "-N2", "-t1", "-p0"])
        port = records(server.wait_for("\n"))[0]["port"]
        status, stdout, _ = run(["-json", "-t3", "-l64K", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        sent = records(stdout)[-1]["bytes"]
        # All of it: a server that stopped at its own second would have reset
        # the client's sending, and counted less.
        served = [r for r in records(server.wait_for('"summary"')) if r["event"] == "summary"]
        self.assertEqual(served[0]["bytes"], sent)

    def test_reverse_streams_from_a_server_of_many(self):
        server, port = self.start_server(arguments=["-N2", "-R", "-m4"])
        status, stdout, _ = run(["-N2", "-R", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertIn("Done. 8192 Kb", stdout)
        self.assertEqual(kilobytes_served(server.wait_for(WAITING, 2)), [4096, 4096])


def cpu_seconds(pid):
    """The process's user and system CPU time so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class UnderPressure(RatewireTest):
    """A server of many against what would stop it: descriptors run out, an
    output nobody reads, as many clients as it takes."""

    @unittest.skipIf(WINDOWS, "descriptor limits are the Linux program's")
    def test_too_few_descriptors_are_told_before_any_connection(self):
        cases = [
            (["-N100", "-p1", "127.0.0.1"], 105),
            (["-s", "-N100", "-p1"], 107),  # and UDP listeners beside the TCP ones
            (["-Z", "-N100", "-p1", "127.0.0.1"], 305),  # and a pipe a connection
        ]
        for arguments, needed in cases:
            with self.subTest(arguments=arguments):
                status, stdout, _ = run(arguments, wrapper=["prlimit", "--nofile=50:50"])
                self.assertEqual((status, stdout), (255, "ERROR: -N100 needs %d descriptors; "
                                                         "the limit is 50.\n" % needed))
        # A soft limit below the hard one is raised to it.
        port = free_port()
        status, stdout, _ = run(["-N100", "-p%d" % port, "127.0.0.1"],
                                wrapper=["prlimit", "--nofile=50:200"])
        self.assertEqual(status, 255)
        self.assertIn("Connecting to 127.0.0.1 port %d..." % port, stdout)
        self.assertIn("ERROR: Failed to connect() socket %d)." % error_code("ECONNREFUSED"), stdout)

    @unittest.skipIf(WINDOWS, "descriptor limits are the Linux program's")
    def test_an_accept_without_descriptors_retries_and_serves_once_one_is_free(self):
        port = free_port()
        # -N2 needs 9: the standard streams, four listeners, two connections.
        server = self.start(["-s", "-N2", "-p%d" % port], wrapper=["prlimit", "--nofile=9:9"])
        server.wait_for(WAITING)
        held = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(2)]
        server.wait_for("Client connected from", 2)
        waiting = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.addCleanup(waiting.close)
        output = server.wait_for("retrying.")
        self.assertIn("\nERROR - accept() failed %d, retrying.\n" % error_code("EMFILE"), output)
        # It waits between tries instead of spinning on the listener.
        before = cpu_seconds(server.process.pid)
        time.sleep(1)
        self.assertLess(cpu_seconds(server.process.pid) - before, 0.3)
        waiting.sendall(bytes(1024))
        held[0].close()
        server.wait_for("Client connected from", 3)
        waiting.close()
        output = server.wait_for("Client disconnected. 1 Kb")
        held[1].close()
        output = server.wait_for(WAITING, 2)
        self.assertEqual(output.count("retrying."), 1)
        self.assertTrue(whole_messages(output, r"\nERROR - accept\(\) failed \d+, retrying\.\n"),
                        output)

    def test_an_output_nobody_reads_stalls_only_the_output(self):
        port = free_port()
        reading, writing = os.pipe()
        self.addCleanup(os.close, reading)
        # The pipe full before the server writes a byte.
        os.set_blocking(writing, False)
        filler = 0
        try:
            while True:
                filler += os.write(writing, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(writing, True)
        server = self.start(["-s", "-N2", "-p%d" % port], stdout=writing)
        os.close(writing)
        wait_until_listening(port)
        clients = 4
        for _ in range(clients // 2):
            results = []
            pair = [threading.Thread(target=lambda: results.append(
                run(["-m20", "-l64K", "-p%d" % port, "127.0.0.1"], timeout=TIMEOUT)))
                for _ in range(2)]
            started = time.monotonic()
            for thread in pair:
                thread.start()
            for thread in pair:
                thread.join(TIMEOUT)
            # Each ends when the server has read all and closed, not after
            # the 10 s that a silent server would take.
            self.assertLess(time.monotonic() - started, 8)
            self.assertEqual([status for status, _, _ in results], [0, 0])
        # Once the pipe drains, every line comes out whole.
        output = b""
        deadline = time.monotonic() + TIMEOUT
        while output.count(b"Client disconnected.") < clients and time.monotonic() < deadline:
            output += os.read(reading, 1 << 20)
        text = console_text(output[filler:])
        self.assertEqual(text.count("Client disconnected. 20480 Kb"), clients, text)
        self.assertTrue(whole_messages(text), text)

    @unittest.skipIf(WINDOWS, "zero copy is the Linux program's")
    def test_a_thousand_streams_without_copies(self):
        # Three descriptors a stream: its socket and its pipe's two ends.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 3 * 1024 + 64:
            self.skipTest("the runner allows %d descriptors" % hard)
        server, port = self.start_server(arguments=["-N1024"])
        status, stdout, _ = run(["-N1024", "-Z", "-m16", "-p%d" % port, "127.0.0.1"],
                                timeout=TIMEOUT * 2)
        self.assertEqual(status, 0, stdout[-300:])
        self.assertIn("Done. 16384 Kb", stdout)
        server.wait_for("Client disconnected.", 1024, TIMEOUT * 2)

    def test_as_many_clients_as_it_serves_at_once(self):
        count = 200 if WINDOWS else 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < count + 64:
            self.skipTest("the runner allows %d descriptors" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        server, port = self.start_server(arguments=["-N%d" % count])
        clients = []
        for _ in range(count):
            client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            self.addCleanup(client.close)
            clients.append(client)
        server.wait_for("Client connected from", count, TIMEOUT * 2)
        for client in clients:
            client.sendall(bytes(1024))
            client.close()
        output = server.wait_for("Client disconnected. 1 Kb", count, TIMEOUT * 2)
        self.assertNotIn("Refused", output)
        self.assertIsNone(server.process.poll())


def short_connections(port, count, source):
    """count connections from source, each a byte then the end. Each comes
    from a port of its own below the system's ephemeral range, so that the
    tests beside it, whose servers take ports from that range, never find
    theirs taken; and each waits for the server's close, so that the server
    keeps the TIME_WAIT."""
    for source_port in range(10000, 10000 + count):
        with socket.socket() as client:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            client.settimeout(TIMEOUT)
            client.bind((source, source_port))
            client.connect(("127.0.0.1", port))
            client.sendall(b"x")
            client.shutdown(socket.SHUT_WR)
            while client.recv(64):
                pass


@unittest.skipIf(WINDOWS or SANITIZED, "a Linux process's own memory, as the system counts it")
class AnOutputNobodyReads(RatewireTest):
    def test_the_server_holds_a_bounded_queue_and_then_says_what_it_left_out(self):
        port = free_port()
        server = self.start(["-s", "-N8", "-p%d" % port], stdout=subprocess.PIPE)
        wait_until_listening(port)
        started = resident_kilobytes(server.process.pid)
        sources = ["127.0.0.%d" % n for n in range(2, 6)]
        senders = [threading.Thread(target=short_connections, args=(port, 12500, source))
                   for source in sources]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        # 50,000 summaries, about 10 MiB of text, wait on a pipe nobody reads.
        self.assertLess(resident_kilobytes(server.process.pid) - started, 4096)
        output = b""
        notice = re.compile(rb"\n\((\d+) lines left out while the output was blocked\.\)\n")
        deadline = time.monotonic() + TIMEOUT
        while notice.search(output) is None and time.monotonic() < deadline:
            output += os.read(server.process.stdout.fileno(), 1 << 20)
        found = notice.search(output)
        self.assertIsNotNone(found, output[-300:])
        # Whole summaries came out, then the count of the lines that did not.
        served = len(re.findall(rb"Client disconnected\.", output[:found.start()]))
        self.assertGreater(served, 1000)
        self.assertGreater(int(found.group(1)), 50000)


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
        self.assertRegex(output, RECV_TIMED_OUT + r"\nConnection \d+ from 127\.0\.0\.1:\d+:" +
                         summary_pattern("Client disconnected.", 0))
        self.assertEqual(kilobytes_served(output), [0, 40, 40])
        self.assertTrue(whole_messages(output, RECV_TIMED_OUT), output)


if __name__ == "__main__":
    unittest.main()

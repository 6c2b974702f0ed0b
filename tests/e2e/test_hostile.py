"""Peers written by hand from the documented hello and datagram header, that
do what no Ratewire client does: close or reset a session's control early,
ask for pieces far larger than the server's own. The server ends what they
start, bounds what they cost it, and serves on."""
import contextlib
import itertools
import json
import socket
import struct
import threading
import time
import unittest

from harness import (HELLO_MAGIC, RESET_ON_CLOSE, SANITIZED, TIMEOUT, WINDOWS, RatewireTest,
                     free_port, hello, resident_kilobytes, run)

OPENING = 0xFFFFFFFFFFFFFFFF


def udp_hello(session, udp_port, server_sends, amount=0, milliseconds=0, datagram=1400,
              bits_per_second=0):
    return (HELLO_MAGIC + struct.pack(">BBBBIQII", 1, 3, 0, 1 if server_sends else 0, datagram,
                                      amount, milliseconds, 0) +
            struct.pack(">QIHH", bits_per_second, session, udp_port, 0))


def datagram(session, sequence, size=1400):
    return struct.pack(">IQQ", session, sequence, 0) + bytes(size - 20)


def records(text):
    return [json.loads(line) for line in text.splitlines()]


class HandWrittenSession:
    """A -u session's client end: its control connection and its datagram
    socket, through the ready line."""

    def __init__(self, port, session, server_sends, **asked):
        self.session = session
        self.datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.datagrams.bind(("127.0.0.1", 0))
        self.datagrams.connect(("127.0.0.1", port))
        self.control = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.control.sendall(udp_hello(session, self.datagrams.getsockname()[1], server_sends,
                                       **asked))
        self.datagrams.send(datagram(session, OPENING, 20))
        line = b""
        while not line.endswith(b"\n"):
            line += self.control.recv(1)
        assert json.loads(line) == {"event": "ready", "session": session}, line

    def arrivals_within(self, seconds):
        """The datagrams that arrive in the next seconds."""
        self.datagrams.settimeout(0.05)
        count = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self.datagrams.recv(65536)
                count += 1
            except socket.timeout:
                pass
        return count

    def reset_control(self):
        self.control.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
        self.control.close()

    def close(self):
        self.control.close()
        self.datagrams.close()


@unittest.skipIf(WINDOWS, "the peers are Linux's sockets")
class HostilePeers(RatewireTest):
    def json_server(self, arguments=()):
        server = self.start(["-s", "-json", "-p0"] + list(arguments))
        return server, records(server.wait_for("\n"))[0]["port"]

    def serves_on(self, port):
        status, stdout, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 0, stdout)

    def test_a_session_ends_with_its_control_connection(self):
        # Asked for all the bytes there are, and nothing on the server's own
        # command line to cap them: the control's end is the session's.
        for arguments in ([], ["-N4"]):
            with self.subTest(arguments=arguments):
                server, port = self.json_server(arguments)
                peer = HandWrittenSession(port, 0x1234, True, amount=OPENING,
                                          bits_per_second=20000000)
                self.assertGreater(peer.arrivals_within(0.5), 0)
                peer.control.close()
                peer.arrivals_within(1.0)
                self.assertEqual(peer.arrivals_within(2.0), 0, "sent to after its control ended")
                peer.close()
                served = [line for line in records(server.wait_for('"summary"'))
                          if line["event"] == "summary"]
                self.assertGreater(served[0]["bytes"], 0)
                self.serves_on(port)
                server.stop()

    def test_a_control_connection_that_fails_is_an_error_after_the_partial_summary(self):
        for server_sends in (False, True):
            with self.subTest(server_sends=server_sends):
                server, port = self.json_server()
                peer = HandWrittenSession(port, 0x4321, server_sends, milliseconds=60000,
                                          bits_per_second=20000000)
                if not server_sends:
                    for sequence in range(100):
                        peer.datagrams.send(datagram(0x4321, sequence))
                else:
                    peer.arrivals_within(0.5)
                time.sleep(0.3)
                peer.reset_control()
                lines = records(server.wait_for('"error"'))
                peer.datagrams.close()
                events = [line["event"] for line in lines]
                self.assertLess(events.index("summary"), events.index("error"), lines)
                error = [line for line in lines if line["event"] == "error"][0]
                self.assertEqual(error["call"], "recv")
                self.assertEqual(error["message"], "ERROR - recv() failed %d." % error["code"])
                self.serves_on(port)
                server.stop()

    @unittest.skipIf(SANITIZED, "a Linux process's own memory, as the system counts it")
    def test_the_sessions_datagrams_from_another_port_of_its_host_are_strays(self):
        for arguments in ([], ["-N4"]):
            with self.subTest(arguments=arguments):
                server, port = self.json_server(arguments)
                peer = HandWrittenSession(port, 0x0A0B, False, milliseconds=60000,
                                          bits_per_second=20000000)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                    for sequence in range(100):
                        peer.datagrams.send(datagram(0x0A0B, sequence))
                        other.sendto(datagram(0x0A0B, 100 + sequence), ("127.0.0.1", port))
                time.sleep(0.3)
                peer.control.shutdown(socket.SHUT_WR)
                served = [line for line in records(server.wait_for('"summary"'))
                          if line["event"] == "summary"][0]
                peer.close()
                self.assertEqual((served["datagrams"], served["expected"], served["stray"]),
                                 (100, 100, 100))
                server.stop()

    @unittest.skipIf(SANITIZED, "a Linux process's own memory, as the system counts it")
    def test_pieces_a_peer_asks_for_cost_the_server_no_more_than_its_own(self):
        server, port = self.json_server(["-N8"])
        started = resident_kilobytes(server.process.pid)
        peers = []
        # Eight requests to be sent 16 MiB pieces, by peers that never read.
        for _ in range(8):
            peer = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            peer.sendall(hello(1, 16777216, amount=1 << 40))
            peers.append(peer)
        server.wait_for('"connected"', 8)
        time.sleep(1.0)
        grown = resident_kilobytes(server.process.pid) - started
        for peer in peers:
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
            peer.close()
        self.assertLess(grown, 24 * 1024)
        self.serves_on(port)

    @unittest.skipIf(SANITIZED, "a Linux process's own memory, as the system counts it")
    def test_the_largest_datagrams_a_peer_asks_for_cost_the_server_a_bounded_batch(self):
        server, port = self.json_server(["-N8"])
        started = resident_kilobytes(server.process.pid)
        client = self.start(["-u", "-R", "-N8", "-l65507", "-b1m", "-t3", "-p%d" % port,
                             "127.0.0.1"])
        server.wait_for('"connected"', 8)
        time.sleep(1.5)
        grown = resident_kilobytes(server.process.pid) - started
        client.finish()
        self.assertEqual(client.process.returncode, 0, client.output)
        # Eight batches of 64 such datagrams, written whole, would be 32 MiB.
        self.assertLess(grown, 8 * 1024)

    def test_a_servers_summary_out_of_its_ranges_or_missing_is_refused_after_the_clients_own(self):
        received = ('"expected":100,"lost":0,"out_of_order":0,"duplicates":0,"jitter_ms":0,'
                    '"stray":0')
        lines = []
        for bytes_text in ("1e300", "-5", "NaN", '"x"', None):
            fields = ([] if bytes_text is None else ['"bytes":' + bytes_text]) + [
                '"elapsed_ms":1000', '"peak_bytes_per_second":1400', '"datagrams":100',
                received]
            lines.append('{"event":"summary","session":%d,' + ",".join(fields) + "}\n")
        # What cannot be beside what the client sent (about 750 datagrams of
        # 1400 bytes): another session's, a sequence it never sent, more
        # lost or come once than seen, more bytes than the datagrams hold.
        possible = {"session": "%d", "bytes": "140000", "datagrams": "100", "expected": "100",
                    "lost": "0", "duplicates": "0"}
        for field, value in (("session", "1"), ("expected", "1000000000"), ("lost", "101"),
                             ("datagrams", "1000"), ("bytes", "140001")):
            said = dict(possible, **{field: value})
            lines.append('{"event":"summary","session":%s,"bytes":%s,"elapsed_ms":1000,'
                         '"peak_bytes_per_second":1400,"datagrams":%s,"expected":%s,"lost":%s,'
                         '"out_of_order":0,"duplicates":%s,"jitter_ms":0,"stray":0}\n'
                         % tuple(said[key] for key in ("session", "bytes", "datagrams",
                                                       "expected", "lost", "duplicates")))
        # A close with no line at all, and a line with no end.
        lines += ["", "{" * 600]
        for line in lines:
            with self.subTest(line=line[:60]):
                port = free_port()
                server = threading.Thread(target=lying_server, args=(port, line))
                server.start()
                status, stdout, _ = run(["-u", "-m1", "-b20m", "-p%d" % port, "127.0.0.1"])
                server.join(TIMEOUT)
                self.assertEqual(status, 255, stdout)
                self.assertRegex(stdout, r"\nDone\. 1024 Kb transferred in \d+\.\d\d seconds\."
                                         r"\n(.*\n)*\nERROR: The server's summary cannot be "
                                         r"read\.\n$")
                self.assertNotIn("Server:", stdout)

    def test_a_server_that_sends_past_the_time_holds_the_client_no_longer(self):
        port = free_port()
        server = threading.Thread(target=endless_sender, args=(port, 10))
        server.start()
        started = time.monotonic()
        status, stdout, _ = run(["-u", "-R", "-t1", "-p%d" % port, "127.0.0.1"])
        took = time.monotonic() - started
        server.join(TIMEOUT)
        # Its time, a second for the server's end (timed to the last arrival
        # in it), and the summary it never had.
        self.assertLess(took, 4, stdout)
        self.assertEqual(status, 255, stdout)
        self.assertRegex(stdout, r"\nDone\. [1-9]\d* Kb transferred in (1\.9|2\.0)\d seconds\.\n"
                                 r"(.*\n)*\nERROR: The server's summary cannot be read\.\n$")

    def test_a_sending_servers_summary_of_fewer_datagrams_than_came_is_refused(self):
        for claimed, status_wanted in ((lambda sent: sent, 0), (lambda sent: 1, 255)):
            with self.subTest(status=status_wanted):
                port = free_port()
                server = threading.Thread(target=endless_sender, args=(port, 0.5, claimed))
                server.start()
                status, stdout, _ = run(["-u", "-R", "-t3", "-l1400", "-p%d" % port,
                                         "127.0.0.1"])
                server.join(TIMEOUT)
                self.assertEqual(status, status_wanted, stdout)
                self.assertEqual("Server:" in stdout, status_wanted == 0, stdout)

    def test_many_flows_whose_servers_lie_end_in_the_error(self):
        # Counts at the largest a line may give that the client cannot
        # refute (all but a hundred of them duplicates), from every flow:
        # added, they stay within the run's count; and a line that does not
        # read fails the run.
        huge = ('{"event":"summary","session":%d,"bytes":9000000000000000,"elapsed_ms":1000,'
                '"peak_bytes_per_second":1400,"datagrams":9000000000000000,'
                '"expected":100,"lost":0,"out_of_order":0,'
                '"duplicates":8999999999999900,"jitter_ms":0,"stray":0}\n')
        bad = huge.replace('"bytes":9000000000000000', '"bytes":-1')
        for line, status_wanted in ((huge, 0), (bad, 255)):
            with self.subTest(status=status_wanted):
                port = free_port()
                server = threading.Thread(target=lying_server, args=(port, line, 2))
                server.start()
                status, stdout, _ = run(["-u", "-N2", "-json", "-m1", "-b20m", "-p%d" % port,
                                         "127.0.0.1"])
                server.join(TIMEOUT)
                self.assertEqual(status, status_wanted, stdout)
                last = records(stdout)[-1]
                if status_wanted:
                    self.assertEqual(last["message"],
                                     "ERROR: The server's summary cannot be read.")
                else:
                    self.assertEqual(last["bytes"], 2 * 9000000000000000)


@unittest.skipIf(WINDOWS, "the peers are Linux's sockets")
class ATricklingPeer(RatewireTest):  # slow
    def test_bytes_trickled_on_the_control_connection_hold_no_session(self):
        server = self.start(["-s", "-json", "-p0"])
        port = records(server.wait_for("\n"))[0]["port"]
        peer = HandWrittenSession(port, 0x5150, False)
        for sequence in range(10):
            peer.datagrams.send(datagram(0x5150, sequence))
        last_datagram = time.monotonic()
        # A byte every 5 s, never a datagram: the idle limit counts datagrams.
        while '"error"' not in server.output and time.monotonic() - last_datagram < 90:
            peer.control.send(b" ")
            time.sleep(5)
        lines = records(server.wait_for('"error"', timeout=5))
        self.assertLess(time.monotonic() - last_datagram, 70)
        error = [line for line in lines if line["event"] == "error"][0]
        self.assertEqual(error["message"], "ERROR: Nothing from the client for 60 seconds.")
        summary = [line for line in lines if line["event"] == "summary"][0]
        self.assertEqual(summary["datagrams"], 10)
        peer.close()


def lying_server(port, summary_line, sessions=1):
    """A server of -u sessions (sessions of them, each on a thread) that
    follows the hello and the ready line as documented, then writes
    summary_line (with the session's id)."""
    with socket.socket() as listener, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as datagrams:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        datagrams.bind(("127.0.0.1", port))
        listener.listen(sessions)
        listener.settimeout(TIMEOUT)
        opened = threading.Condition()
        seen = set()

        def serve(control):
            # A client that failed on another flow resets this one.
            with control, contextlib.suppress(OSError):
                asked = b""
                while len(asked) < 48:
                    asked += control.recv(48 - len(asked))
                session = struct.unpack(">I", asked[40:44])[0]
                with opened:
                    opened.wait_for(lambda: session in seen, TIMEOUT)
                control.sendall(b'{"event":"ready","session":%d}\n' % session)
                control.settimeout(TIMEOUT)
                while control.recv(65536):
                    pass
                control.sendall((summary_line % session if "%d" in summary_line
                                 else summary_line).encode())

        def take_openings():
            datagrams.settimeout(0.2)
            deadline = time.monotonic() + TIMEOUT
            while len(seen) < sessions and time.monotonic() < deadline:
                try:
                    data = datagrams.recv(65536)
                except socket.timeout:
                    continue
                with opened:
                    seen.add(struct.unpack(">I", data[:4])[0])
                    opened.notify_all()

        threads = [threading.Thread(target=take_openings)]
        threads[0].start()
        for _ in range(sessions):
            control, _ = listener.accept()
            threads.append(threading.Thread(target=serve, args=(control,)))
            threads[-1].start()
        for thread in threads:
            thread.join(TIMEOUT)


def endless_sender(port, seconds, claimed=None):
    """A server of one -u -R session that answers as documented, then sends
    a datagram every 10 ms for seconds, whatever time the client asked for,
    or until the client closes its control connection; then, where claimed
    is given, a summary of claimed(sent) datagrams."""
    with socket.socket() as listener, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as datagrams:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        datagrams.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        control, _ = listener.accept()
        with control, contextlib.suppress(OSError):
            asked = b""
            while len(asked) < 48:
                asked += control.recv(48 - len(asked))
            session = struct.unpack(">I", asked[40:44])[0]
            datagrams.settimeout(TIMEOUT)
            datagrams.connect(datagrams.recvfrom(65536)[1])
            control.sendall(b'{"event":"ready","session":%d}\n' % session)
            control.setblocking(False)
            deadline = time.monotonic() + seconds
            for sequence in itertools.count():
                if time.monotonic() > deadline:
                    break
                datagrams.send(datagram(session, sequence))
                time.sleep(0.01)
                with contextlib.suppress(BlockingIOError):
                    if control.recv(65536) == b"":
                        break
            if claimed is not None:
                said = claimed(sequence)
                control.setblocking(True)
                control.sendall(b'{"event":"summary","session":%d,"bytes":%d,"elapsed_ms":500,'
                                b'"peak_bytes_per_second":140000,"datagrams":%d}\n'
                                % (session, 1400 * said, said))


if __name__ == "__main__":
    unittest.main()

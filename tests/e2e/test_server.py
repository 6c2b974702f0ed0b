"""Server mode over real sockets on 127.0.0.1."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (INTERRUPTED_STATUS, console_text, WINDOWS, PROGRESS_LINES, error_code, RESET_ON_CLOSE, SERVER_BANNER, TIMEOUT, WAITING, RatewireTest, run,
                     send_and_close, summary_pattern, wait_until_listening)

CLOSING = "Client disconnected."


def served(kilobytes, error=""):
    """One client's whole cycle in the server's output, as a regular expression."""
    return (re.escape(WAITING + "\nClient connected from 127.0.0.1\n") + PROGRESS_LINES +
            re.escape(error) + summary_pattern(CLOSING, kilobytes))


class Serving(RatewireTest):
    def test_counts_every_byte_of_clients_in_turn(self):
        server, port = self.start_server()
        # One byte either side of a Kb boundary shows the count is exact.
        send_and_close(port, 1048576)
        server.wait_for(WAITING, 2)
        send_and_close(port, 1048575)
        output = server.wait_for(WAITING, 3)
        self.assertRegex(output, "^" + re.escape(SERVER_BANNER) + served(1024) + served(1023) +
                         re.escape(WAITING) + "$")

    def test_client_that_closes_at_once_gets_an_empty_summary(self):
        server, port = self.start_server()
        send_and_close(port, 0)
        output = server.wait_for(WAITING, 2)
        self.assertRegex(output, served(0))
        self.assertIn("\nPeek CPS         0.00  KPS:     0.00  MPS: 0.00    \n", output)

    def test_progress_line_is_redrawn_about_once_a_second(self):
        server, port = self.start_server()
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            for _ in range(25):  # 2.5 s of 400 KiB/s
                client.sendall(bytes(40960))
                time.sleep(0.1)
        output = server.wait_for(CLOSING)
        progress = re.findall(r"\r---> CPS +([\d.]+)", output)
        self.assertIn(len(progress), (1, 2))
        self.assertLess(abs(float(progress[0]) - 409600) / 409600, 0.2)

    def test_reset_in_mid_transfer_reports_and_serves_on(self):
        server, port = self.start_server()
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            server.wait_for("Client connected from")
            client.sendall(bytes(204800))
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
        output = server.wait_for(WAITING, 2)
        error_line = r"\nERROR - recv\(\) failed %d\.\n" % error_code("ECONNRESET")
        if WINDOWS:
            # Wine's recv returns 0 for a reset, as for a close; Windows gives
            # WSAECONNRESET.
            error_line = "(?:%s)?" % error_line
        match = re.search(error_line + summary_pattern(CLOSING, 0).replace(" 0 Kb", r" (\d+) Kb"),
                          output)
        self.assertIsNotNone(match, output)
        self.assertLessEqual(int(match.group(1)), 200)
        # ...and the next client is served in full.
        send_and_close(port, 10240)
        self.assertRegex(server.wait_for(WAITING, 3), served(10) + re.escape(WAITING) + "$")

    @unittest.skipUnless(shutil.which("nc"), "needs nc")
    def test_any_tcp_client_is_counted_to_the_byte(self):
        server, port = self.start_server()
        with tempfile.NamedTemporaryFile() as data:
            data.write(os.urandom(3 * 1048576 + 512))
            data.flush()
            with open(data.name, "rb") as source:
                # -N: close the connection at the end of the input.
                subprocess.run(["nc", "-N", "127.0.0.1", str(port)], stdin=source,
                               timeout=TIMEOUT, check=True)
        self.assertRegex(server.wait_for(WAITING, 2), served(3072))

    def test_second_server_on_the_port_fails_at_bind(self):
        _, port = self.start_server()
        status, stdout, stderr = run(["-s", "-p%d" % port])
        self.assertEqual(stdout, SERVER_BANNER + "ERROR: Failed to bind() listening socket %d).\n" %
                         error_code("EADDRINUSE"))
        self.assertEqual((status, stderr), (255, ""))

    def test_restarts_on_its_port_at_once_after_ctrl_c(self):
        server, port = self.start_server()
        # A connection open when the server dies leaves the server's end in TIME_WAIT.
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            server.wait_for("Client connected from")
            self.assertEqual(server.interrupt(), INTERRUPTED_STATUS)
            self.assertEqual(client.recv(1), b"")
        again, _ = self.start_server(port)
        send_and_close(port, 2048)
        self.assertRegex(again.wait_for(WAITING, 2), served(2))

    def test_ctrl_c_keeps_every_summary_written_to_a_file(self):
        with tempfile.TemporaryFile() as log:
            server, port = self.start_server(stdout=log)
            for byte_count in (5120, 7168):
                send_and_close(port, byte_count)
                deadline = time.monotonic() + TIMEOUT
                while ("%d Kb" % (byte_count // 1024)).encode() not in self._read(log):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
            # A client in mid-transfer when Ctrl-C comes.
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
                client.sendall(bytes(4096))
                time.sleep(0.2)
                self.assertEqual(server.interrupt(), INTERRUPTED_STATUS)
            output = console_text(self._read(log))
        self.assertRegex(output, "^" + re.escape(SERVER_BANNER) + served(5) + served(7) +
                         re.escape(WAITING + "\nClient connected from 127.0.0.1\n") + "$")

    @staticmethod
    def _read(log):
        # pread leaves the file offset, which the server shares, where it is.
        return os.pread(log.fileno(), 1 << 20, 0)


if __name__ == "__main__":
    unittest.main()

"""Server mode over real sockets on 127.0.0.1."""
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (PROGRESS_LINES, SERVER_BANNER, TIMEOUT, WAITING, RatewireTest,
                     console_text, send_and_close, summary_pattern)

CLOSING = "Client disconnected."


def served(kilobytes):
    """One client's whole cycle in the server's output, as a regular expression."""
    return (re.escape(WAITING + "\nClient connected from 127.0.0.1\n") + PROGRESS_LINES +
            summary_pattern(CLOSING, kilobytes))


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
            started = time.monotonic()
            for _ in range(25):  # about 2.5 s at about 400 KiB/s
                client.sendall(bytes(40960))
                time.sleep(0.1)
            seconds = time.monotonic() - started
        output = server.wait_for(CLOSING)
        progress = [float(cps) for cps in re.findall(r"\r---> CPS +([\d.]+)", output)]
        # One line a second, counted from the first receive; the last
        # fraction of a second prints none.
        self.assertGreaterEqual(len(progress), 1)
        self.assertLessEqual(len(progress), int(seconds))
        # Each line is a rate of the right size; sleeps that run late on a
        # busy machine make it lower, never ten times off.
        sending_rate = 25 * 40960 / seconds
        for cps in progress:
            self.assertLess(abs(cps - sending_rate) / sending_rate, 0.5)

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


class Listening(RatewireTest):
    def test_a_port_the_system_chose_is_told_on_standard_error(self):
        server = self.start(["-s", "-p0"])
        ready, _, _ = select.select([server.process.stderr], [], [], TIMEOUT)
        self.assertTrue(ready, "no line on standard error")
        line = console_text(server.process.stderr.readline(), server.windows)
        port = int(re.fullmatch(r"Listening on port (\d+)\.\n", line).group(1))
        self.assertNotEqual(port, 0)
        send_and_close(port, 2048)
        self.assertRegex(server.wait_for(WAITING, 2),
                         "^" + re.escape(SERVER_BANNER) + served(2) + re.escape(WAITING) + "$")

    def test_a_port_given_is_not_told(self):
        server, port = self.start_server()
        send_and_close(port, 1024)
        server.wait_for(WAITING, 2)
        server.process.kill()
        server.process.wait(TIMEOUT)
        self.assertEqual(server.process.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()

"""A socket call that fails is fatal: its line with the error code, exit 255.

A limit on open descriptors makes accept() fail with EMFILE (24): standard
input, output and error take descriptors 0 to 2 and the listening socket 3.
(A limit that made socket() itself fail would leave the dynamic loader no
descriptor to start the program with.)
"""
import os
import resource
import socket
import threading
import time
import unittest

from harness import SANITIZED, SERVER_BANNER, WAITING, WINDOWS, error_code, free_port, run

if SANITIZED:
    # The leak check at exit needs a descriptor of its own, which the limit denies.
    os.environ["ASAN_OPTIONS"] = "detect_leaks=0"


def connect_when_listening(client, port):
    def attempt():
        for _ in range(500):
            try:
                client.connect(("127.0.0.1", port))
                return
            except OSError:
                time.sleep(0.01)
    threading.Thread(target=attempt, daemon=True).start()


@unittest.skipIf(WINDOWS, "the limit would bind Wine's own processes, not Winsock")
class SocketFailures(unittest.TestCase):
    def test_accept_failure_ends_the_server(self):
        port = free_port()
        client = socket.socket()
        self.addCleanup(client.close)
        connect_when_listening(client, port)
        status, stdout, _ = run(["-s", "-p%d" % port],
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
        self.assertEqual((status, stdout),
                         (255, SERVER_BANNER + WAITING + "\nERROR - accept() failed %d.\n" % error_code("EMFILE")))


if __name__ == "__main__":
    unittest.main()

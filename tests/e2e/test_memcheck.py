"""A short transfer with both ends under valgrind's memcheck: no errors, no leaks."""
import os
import shutil
import tempfile
import unittest

from harness import SANITIZED, WAITING, WINDOWS, RatewireTest, free_port, run

# A server ends by a signal with its probe echo's thread still running: that
# thread's own start-up blocks are possibly lost, as any live thread's are,
# and no error; a block definitely lost is one.
MEMCHECK = ["valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--error-exitcode=99"]


@unittest.skipUnless(shutil.which("valgrind"), "needs valgrind")
@unittest.skipIf(WINDOWS or SANITIZED, "memcheck runs the plain Linux build")
class Memcheck(RatewireTest):
    def test_client_and_server_are_clean(self):
        logs = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, logs)
        port = free_port()
        server_log = os.path.join(logs, "server")
        server = self.start(["-s", "-p%d" % port],
                            wrapper=MEMCHECK + ["--log-file=" + server_log])
        server.wait_for(WAITING)
        status, stdout, stderr = run(["-m5", "-p%d" % port, "127.0.0.1"],
                                     wrapper=MEMCHECK + ["--log-file=" + os.path.join(logs, "client")])
        self.assertEqual(status, 0, stdout)
        server.wait_for(WAITING, 2)
        server.interrupt()
        for name in ("client", "server"):
            with open(os.path.join(logs, name)) as log:
                report = log.read()
            with self.subTest(end=name):
                self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
                self.assertNotRegex(report, r"definitely lost: [1-9]")


if __name__ == "__main__":
    unittest.main()

"""The Windows build and the Linux build measure a transfer between them."""
import re
import unittest

from harness import PEER, WAITING, WINDOWS, WINSOCK2, RatewireTest, summary_pattern

MEGABYTES = 20
KILOBYTES = MEGABYTES * 1024


@unittest.skipUnless(WINDOWS and PEER, "needs the Windows build under Wine and the Linux build")
class BetweenBuilds(RatewireTest):
    def transfer(self, server_is_peer, reverse=False, host="127.0.0.1"):
        """reverse: -R on both ends, the server sending MEGABYTES."""
        direction = ["-R"] if reverse else []
        server, port = self.start_server(peer=server_is_peer,
                                         arguments=direction + ["-m%d" % MEGABYTES])
        client = self.start(direction + ["-m%d" % MEGABYTES, "-p%d" % port, host],
                            peer=not server_is_peer)
        status, output = client.finish()
        self.assertEqual(status, 0)
        self.assertRegex(output, summary_pattern("Done.", KILOBYTES) + "$")
        self.assertRegex(server.wait_for(WAITING, 2),
                         summary_pattern("Client disconnected.", KILOBYTES) + re.escape(WAITING))

    def test_windows_client_to_linux_server(self):
        self.transfer(server_is_peer=True)

    def test_linux_client_to_windows_server(self):
        self.transfer(server_is_peer=False)

    def test_windows_server_sends_to_linux_client(self):
        self.transfer(server_is_peer=False, reverse=True)

    def test_linux_server_sends_to_windows_client(self):
        self.transfer(server_is_peer=True, reverse=True)

    def test_a_plain_server_of_either_build_sends_when_asked(self):
        # The hello: any server sends to a client that asks, as it asks.
        for server_is_peer in (True, False):
            with self.subTest(server_is_peer=server_is_peer):
                server, port = self.start_server(peer=server_is_peer)
                client = self.start(["-R", "-m%d" % MEGABYTES, "-p%d" % port, "127.0.0.1"],
                                    peer=not server_is_peer)
                status, output = client.finish()
                self.assertEqual(status, 0)
                self.assertRegex(output, summary_pattern("Done.", KILOBYTES) + "$")
                self.assertRegex(server.wait_for(WAITING, 2),
                                 summary_pattern("Client disconnected.", KILOBYTES))
                server.stop()

    def test_datagrams_between_builds_both_ways(self):
        lost = r"Lost 0 of 1049 datagrams \(0\.00%\), 0 out of order, jitter \d+\.\d{3} ms\.\n"
        for server_is_peer in (True, False):
            for direction in ([], ["-R"]):
                with self.subTest(server_is_peer=server_is_peer, direction=direction):
                    server, port = self.start_server(peer=server_is_peer)
                    client = self.start(["-u", "-m1", "-l1000", "-b20m", "-p%d" % port,
                                         "127.0.0.1"] + direction, peer=not server_is_peer)
                    status, output = client.finish()
                    self.assertEqual(status, 0, output)
                    # The receiving end's count, in whichever block it is.
                    self.assertRegex(output, lost)
                    self.assertIn("1024 Kb transferred", output)
                    server.stop()

    def test_both_ways_between_builds(self):
        for server_is_peer in (True, False):
            with self.subTest(server_is_peer=server_is_peer):
                server, port = self.start_server(peer=server_is_peer)
                client = self.start(["-d", "-m%d" % MEGABYTES, "-p%d" % port, "127.0.0.1"],
                                    peer=not server_is_peer)
                status, output = client.finish()
                self.assertEqual(status, 0)
                received = re.search(r"Received\. (\d+) Kb", output).group(1)
                self.assertRegex(output, summary_pattern("Sent.", KILOBYTES))
                served = server.wait_for(WAITING, 2)
                self.assertRegex(served, summary_pattern("Sent.", received) +
                                 summary_pattern("Received.", KILOBYTES))
                server.stop()

    @unittest.skipUnless(WINSOCK2, "Winsock 1.1 has no IPv6")
    def test_over_ipv6_both_ways(self):
        for server_is_peer in (True, False):
            with self.subTest(server_is_peer=server_is_peer):
                self.transfer(server_is_peer=server_is_peer, host="::1")


if __name__ == "__main__":
    unittest.main()

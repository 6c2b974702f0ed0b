"""What the kernel knows of a connection, in the JSON records, on a path that
drops: a router namespace between a client and a server namespace, whose
link to the server is a 100 Mbit/s token bucket with a queue of a few
milliseconds."""
import json
import unittest

from harness import (CAN_MAKE_NAMESPACES, ROUTED_SERVER_ADDRESS, WAITING, WINDOWS, RatewireTest,
                     make_routed_namespaces, run)


@unittest.skipIf(WINDOWS, "Winsock 1.1 tells nothing of a connection's inside")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class OnAPathThatDrops(RatewireTest):
    @classmethod
    def setUpClass(cls):
        cls.client, cls.router, cls.server = make_routed_namespaces(cls, "k", "100mbit")

    def test_the_sender_reports_retransmits_round_trip_and_window(self):
        server = self.start(["-s", "-l128K"], wrapper=["ip", "netns", "exec", self.server])
        server.wait_for(WAITING)
        status, stdout, _ = run(["-json", "-t4", "-l128K", ROUTED_SERVER_ADDRESS],
                                wrapper=["ip", "netns", "exec", self.client])
        self.assertEqual(status, 0)
        lines = [json.loads(line) for line in stdout.splitlines()]
        intervals = [line for line in lines if line["event"] == "interval"]
        summary = lines[-1]
        self.assertEqual(summary["event"], "summary")
        self.assertGreater(summary["retransmits"], 0)
        self.assertGreaterEqual(summary["retransmits"],
                                sum(line["retransmits"] for line in intervals))
        self.assertGreaterEqual(len(intervals), 3)
        for interval in intervals:
            self.assertGreater(interval["rtt_us"], 0)
            self.assertGreater(interval["cwnd_bytes"], 0)
            self.assertIsNotNone(interval["rtt_var_us"])


if __name__ == "__main__":
    unittest.main()

"""What the kernel knows of a connection, in the JSON records, on a path that
drops: a router namespace between a client and a server namespace, whose
link to the server is a 100 Mbit/s token bucket with a queue of a few
milliseconds."""
import json
import os
import shutil
import subprocess
import unittest

from harness import WAITING, WINDOWS, RatewireTest, run

TAG = str(os.getpid())
CLIENT, ROUTER, SERVER = ("rwk%s-%s" % (role, TAG) for role in "crs")
SERVER_ADDRESS = "198.51.100.2"
CAN_MAKE_NAMESPACES = (os.geteuid() == 0 and bool(shutil.which("ip")) and
                       bool(shutil.which("tc")))


def ip(*arguments):
    subprocess.run(["ip"] + list(arguments), check=True, capture_output=True)


@unittest.skipIf(WINDOWS, "Winsock 1.1 tells nothing of a connection's inside")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root, ip and tc for network namespaces")
class OnAPathThatDrops(RatewireTest):
    @classmethod
    def setUpClass(cls):
        for name in (CLIENT, ROUTER, SERVER):
            ip("netns", "add", name)
            ip("-n", name, "link", "set", "lo", "up")
        cls.addClassCleanup(cls.remove_namespaces)
        for near, far, device, near_address, far_address in (
                (CLIENT, ROUTER, "k0", "192.0.2.2/24", "192.0.2.1/24"),
                (SERVER, ROUTER, "k1", SERVER_ADDRESS + "/24", "198.51.100.1/24")):
            ip("link", "add", device + "a", "netns", near, "type", "veth",
               "peer", "name", device + "b", "netns", far)
            ip("-n", near, "addr", "add", near_address, "dev", device + "a")
            ip("-n", far, "addr", "add", far_address, "dev", device + "b")
            ip("-n", near, "link", "set", device + "a", "up")
            ip("-n", far, "link", "set", device + "b", "up")
            ip("-n", near, "route", "add", "default", "via", far_address.split("/")[0])
        subprocess.run(["ip", "netns", "exec", ROUTER, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
                       check=True)
        subprocess.run(["tc", "-n", ROUTER, "qdisc", "add", "dev", "k1b", "root", "tbf",
                        "rate", "100mbit", "burst", "16kb", "latency", "5ms"], check=True)

    @classmethod
    def remove_namespaces(cls):
        for name in (CLIENT, ROUTER, SERVER):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def test_the_sender_reports_retransmits_round_trip_and_window(self):
        server = self.start(["-s", "-l128K"], wrapper=["ip", "netns", "exec", SERVER])
        server.wait_for(WAITING)
        status, stdout, _ = run(["-json", "-t4", "-l128K", SERVER_ADDRESS],
                                wrapper=["ip", "netns", "exec", CLIENT])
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

"""IPv6 beside IPv4: a server that listens on both, a client that takes IPv6
only where IPv4 finds nothing or where -6 asks for it. Each test runs in a
network namespace of its own, with loopback, a unique local address on it
and a hosts file of its own."""
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import (CLIENT_BANNER, HAS_IPV6, PROGRESS_LINES, WAITING, WINDOWS, WINSOCK2,
                     RatewireTest, error_code, run, summary_pattern)

NAMESPACE = "rw6-%d" % os.getpid()
IN_NAMESPACE = ["ip", "netns", "exec", NAMESPACE]
# ip netns exec puts the files of this directory over those of /etc.
NAMESPACE_ETC = os.path.join("/etc/netns", NAMESPACE)
UNIQUE_LOCAL = "fd00::5"
HOSTS = ("127.0.0.1 both.test\n" +
         "%s both.test\n" % UNIQUE_LOCAL +
         "%s only6.test\n" % UNIQUE_LOCAL)
CAN_MAKE_NAMESPACES = os.geteuid() == 0 and bool(shutil.which("ip"))


def done(host_text, port, kilobytes):
    """A client's whole output for a transfer that ends well."""
    return ("^" + re.escape(CLIENT_BANNER + "Connecting to %s port %d... Connected!\n" %
                            (host_text, port)) +
            PROGRESS_LINES + summary_pattern("Done.", kilobytes) + "$")


@unittest.skipIf(WINDOWS, "Wine's sockets live in the wineserver, outside the namespace")
@unittest.skipUnless(CAN_MAKE_NAMESPACES, "needs root and ip for a network namespace")
class InANamespace(RatewireTest):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "netns", "add", NAMESPACE], check=True)
        for command in (["link", "set", "lo", "up"],
                        ["addr", "add", UNIQUE_LOCAL + "/128", "dev", "lo"],
                        ["addr", "add", "fe80::5/64", "dev", "lo"]):
            subprocess.run(["ip", "-n", NAMESPACE] + command, check=True)
        os.makedirs(NAMESPACE_ETC)
        with open(os.path.join(NAMESPACE_ETC, "hosts"), "w") as hosts:
            hosts.write(HOSTS)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "netns", "del", NAMESPACE])
        shutil.rmtree(NAMESPACE_ETC, ignore_errors=True)

    def serve(self, arguments):
        server = self.start(["-s"] + arguments, wrapper=IN_NAMESPACE)
        server.wait_for(WAITING)
        return server

    def client(self, arguments):
        return run(arguments, wrapper=IN_NAMESPACE)

    def test_the_default_server_serves_both_families_exactly(self):
        port = 4455
        server = self.serve([])
        status, stdout, _ = self.client(["-m1", "::1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, done("::1", port, 1024))
        status, stdout, _ = self.client(["-m2", "127.0.0.1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, done("127.0.0.1", port, 2048))
        output = server.wait_for("Client disconnected.", 2)
        self.assertRegex(output, re.escape(WAITING + "\nClient connected from ::1\n") +
                         PROGRESS_LINES + summary_pattern("Client disconnected.", 1024) +
                         re.escape(WAITING + "\nClient connected from 127.0.0.1\n"))
        self.assertIn("Client disconnected. 2048 Kb", output)

    def test_a_system_chosen_port_is_the_same_for_both_families(self):
        server = self.start(["-s", "-json", "-p0"], wrapper=IN_NAMESPACE)
        port = json.loads(server.wait_for("\n").splitlines()[0])["port"]
        for host in ("::1", "127.0.0.1"):
            status, stdout, _ = self.client(["-m1", "-p%d" % port, host])
            self.assertEqual(status, 0, stdout)

    def test_names_go_to_ipv4_first_and_to_ipv6_where_needed_or_asked(self):
        port = 4456
        server = self.serve(["-p%d" % port])
        cases = [
            # arguments, the address connected to, and the one the server sees
            (["only6.test"], UNIQUE_LOCAL),
            (["both.test"], "127.0.0.1"),
            (["-6", "both.test"], UNIQUE_LOCAL),
            (["-6x", UNIQUE_LOCAL], UNIQUE_LOCAL),
            (["fd00:0:0:0:0:0:0:5"], UNIQUE_LOCAL),  # printed in its shortest form
            (["fe80::5%lo"], "fe80::5%lo"),
        ]
        for served, (arguments, address) in enumerate(cases, 1):
            with self.subTest(arguments=arguments):
                status, stdout, _ = self.client(["-m1", "-p%d" % port] + arguments)
                self.assertEqual(status, 0, stdout)
                self.assertRegex(stdout, done(address, port, 1024))
                output = server.wait_for("Client disconnected.", served)
                self.assertEqual(output.count("Client connected from %s\n" % address),
                                 sum(1 for _, seen in cases[:served] if seen == address))

    def test_ipv6_only_finds_no_ipv4_address(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                status, stdout, _ = self.client(["-6", host])
                self.assertEqual(status, 255)
                self.assertRegex(stdout, "^" + re.escape(CLIENT_BANNER) +
                                 re.escape("ERROR: Host lookup to '%s' failed " % host) +
                                 r"1100[12]\)\.\n$")

    def test_an_ipv6_only_server_and_a_port_in_use(self):
        port = 4457
        self.serve(["-6", "-p%d" % port])
        status, stdout, _ = self.client(["-m1", "-p%d" % port, "::1"])
        self.assertRegex(stdout, done("::1", port, 1024))
        status, stdout, _ = self.client(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 255)
        self.assertTrue(stdout.endswith("ERROR: Failed to connect() socket %d).\n" %
                                        error_code("ECONNREFUSED")), stdout)
        # The port's IPv6 half is taken: a second -6 server fails at bind.
        status, stdout, _ = self.client(["-s", "-6", "-p%d" % port])
        self.assertEqual(status, 255)
        self.assertTrue(stdout.endswith("ERROR: Failed to bind() listening socket %d).\n" %
                                        error_code("EADDRINUSE")), stdout)

    def test_a_second_default_server_still_fails_at_bind(self):
        port = 4458
        self.serve(["-p%d" % port])
        status, stdout, _ = self.client(["-s", "-p%d" % port])
        self.assertEqual(status, 255)
        self.assertTrue(stdout.endswith("ERROR: Failed to bind() listening socket %d).\n" %
                                        error_code("EADDRINUSE")), stdout)


# On the machine's own loopback, for every build with IPv6: under Wine the
# sockets live in the wineserver, outside any namespace a test could make.
@unittest.skipUnless(HAS_IPV6, "Winsock 1.1 has no IPv6")
class OnLoopback(RatewireTest):
    def test_the_default_server_serves_both_families_exactly(self):
        server, port = self.start_server()
        status, stdout, _ = run(["-m1", "-p%d" % port, "::1"])
        self.assertEqual(status, 0)
        self.assertRegex(stdout, done("::1", port, 1024))
        status, stdout, _ = run(["-m2", "-p%d" % port, "127.0.0.1"])
        self.assertRegex(stdout, done("127.0.0.1", port, 2048))
        output = server.wait_for("Client disconnected.", 2)
        self.assertRegex(output, re.escape(WAITING + "\nClient connected from ::1\n") +
                         PROGRESS_LINES + summary_pattern("Client disconnected.", 1024) +
                         re.escape(WAITING + "\nClient connected from 127.0.0.1\n"))

    def test_an_ipv6_only_server_and_client(self):
        server, port = self.start_server(arguments=["-6"])
        status, stdout, _ = run(["-6", "-m1", "-p%d" % port, "0:0::1"])
        self.assertRegex(stdout, done("::1", port, 1024))  # in its shortest form
        status, stdout, _ = run(["-m1", "-p%d" % port, "127.0.0.1"])
        self.assertEqual(status, 255)
        self.assertTrue(stdout.endswith("ERROR: Failed to connect() socket %d).\n" %
                                        error_code("ECONNREFUSED")), stdout)
        status, stdout, _ = run(["-6", "127.0.0.1"])
        self.assertEqual(status, 255)
        self.assertRegex(stdout, r"ERROR: Host lookup to '127\.0\.0\.1' failed 1100[12]\)\.\n$")


# A dual-stack name reaching an IPv4-only server as ever: test_client's sink
# tests connect to localhost.
class Everywhere(RatewireTest):
    @unittest.skipUnless(WINDOWS and not WINSOCK2, "only Winsock 1.1 lacks IPv6")
    def test_minus_6_is_refused_where_there_is_no_ipv6(self):
        for arguments in (["-6", "::1"], ["-s", "-6"]):
            with self.subTest(arguments=arguments):
                status, stdout, _ = run(arguments)
                self.assertEqual((status, stdout),
                                 (255, "ERROR: IPv6 is not available on this system.\n"))


if __name__ == "__main__":
    unittest.main()

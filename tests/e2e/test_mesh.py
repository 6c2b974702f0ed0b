"""ratewire-mesh: the schedule, the report, a fleet of hosts in network
namespaces on one bridge, the Kubernetes files and the image."""
import importlib.machinery
import importlib.util
import itertools
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time
import unittest

from harness import CAN_MAKE_NAMESPACES, PROGRAM, WINDOWS, RatewireTest, ip

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
MESH = os.path.join(SOURCE, "scripts", "ratewire-mesh")
RECORDS = os.path.join(HERE, "mesh_records.jsonl")

# A TCP segment of 1448 bytes (timestamps on) travels in a frame of 1514.
LINK_RATE_MBIT = 100
GOODPUT_MBIT = LINK_RATE_MBIT * 1448 / 1514
SAMPLE_DIR = os.environ.get("RATEWIRE_MESH_SAMPLE")  # where a fleet run leaves its report


def script_has_matplotlib():
    """Whether the script's own interpreter (its first line) draws."""
    with open(MESH) as script:
        interpreter = script.readline()[2:].strip()
    return subprocess.run([interpreter, "-c", "import matplotlib"],
                          capture_output=True).returncode == 0


def load_mesh():
    loader = importlib.machinery.SourceFileLoader("ratewire_mesh", MESH)
    spec = importlib.util.spec_from_loader("ratewire_mesh", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def mesh(*arguments, timeout=60):
    done = subprocess.run([MESH] + list(arguments), capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


class ScheduleTable(unittest.TestCase):
    def test_every_pair_once_a_direction_and_no_host_twice_in_a_round(self):
        schedule = load_mesh().schedule
        shuffler = random.Random(37)
        for count in range(2, 34):
            hosts = ["10.1.%d.%d" % (number // 200, number % 200 + 1) for number in range(count)]
            padded = count + count % 2
            for both_ways in (False, True):
                with self.subTest(count=count, both_ways=both_ways):
                    rounds = schedule(hosts, both_ways)
                    self.assertEqual(len(rounds), (padded - 1) * (1 if both_ways else 2))
                    seen = []
                    for pairs, bye in rounds:
                        busy = [host for pair in pairs for host in pair]
                        self.assertEqual(len(busy), len(set(busy)))
                        # Every host is busy but the bye, which odd counts alone have.
                        self.assertEqual(sorted(busy + ([bye] if bye else [])), sorted(hosts))
                        self.assertEqual(bye is not None, count % 2 == 1)
                        seen += pairs
                    wanted = ([tuple(sorted(pair)) for pair in itertools.combinations(hosts, 2)]
                              if both_ways else itertools.permutations(hosts, 2))
                    found = [tuple(sorted(pair)) for pair in seen] if both_ways else seen
                    self.assertEqual(sorted(found), sorted(wanted))
                    # Every agent reads its own copy of the list, in any order.
                    shuffled = hosts[:]
                    shuffler.shuffle(shuffled)
                    self.assertEqual(schedule(shuffled, both_ways), rounds)

    def test_the_command_prints_a_round_a_line_from_a_file_with_comments(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as members:
            members.write("# the fleet\n10.0.0.3\n\n10.0.0.1   # the first\n10.0.0.2\n")
            members.flush()
            status, output, _ = mesh("schedule", "--members", members.name)
            self.assertEqual(status, 0)
            lines = output.splitlines()
            self.assertEqual(len(lines), 6)
            self.assertRegex(lines[0], r"^round 0: 10\.0\.0\.\d -> 10\.0\.0\.\d, bye 10\.0\.0\.\d$")
            status, output, _ = mesh("schedule", "--members", members.name, "--both-ways")
            self.assertEqual(len(output.splitlines()), 3)
            self.assertIn(" <-> ", output)
        status, _, error = mesh("schedule", "--members", "/nonexistent/members")
        self.assertEqual(status, 1)
        self.assertIn("/nonexistent/members", error)


MATRIX = """\
Mbit/s (rows send, columns receive)
from \\ to        10.0.0.1     10.0.0.2     10.0.0.3
10.0.0.1                      95.60 r0 [timeout] r2
10.0.0.2         95.20 r3                  61.00 r1
10.0.0.3     [refused] r1  [missed] r4

loaded median round trip, ms
from \\ to        10.0.0.1     10.0.0.2     10.0.0.3
10.0.0.1                       5.10 r0 [timeout] r2
10.0.0.2             - r3                   7.25 r1
10.0.0.3     [refused] r1  [missed] r4

failed: 10.0.0.1 -> 10.0.0.3 (round 2): timeout
failed: 10.0.0.3 -> 10.0.0.1 (round 1): connect: Connection refused
failed: 10.0.0.3 -> 10.0.0.2 (round 4): missed
overlap at 10.0.0.3: 10.0.0.3 -> 10.0.0.1 and 10.0.0.2 -> 10.0.0.3
"""


class Report(unittest.TestCase):
    """The report of a fixed fleet of three: one slow cell, one refused, one
    timed out, one missed, a latency record on two, and two tests that shared
    a host at once."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_matrix_the_failed_cells_and_the_slow_one_against_the_median(self):
        cells = os.path.join(self.folder, "cells.json")
        status, output, _ = mesh("report", RECORDS, "--json", cells)
        self.assertEqual(status, 0)
        self.assertEqual(output, MATRIX + "\nbelow 0.90 of the median: 10.0.0.2 -> 10.0.0.3 "
                                          "61.00 Mbit/s, median 95.20 Mbit/s\n")
        with open(cells) as written:
            found = {(c["src"], c["dst"]): c for c in json.load(written)}
        self.assertEqual(len(found), 6)
        self.assertEqual(found[("10.0.0.1", "10.0.0.2")]["mbit_s"], 95.6)
        self.assertEqual(found[("10.0.0.1", "10.0.0.2")]["rtt_ms"], 5.1)
        self.assertEqual(found[("10.0.0.1", "10.0.0.3")]["error"], "timeout")
        self.assertIsNone(found[("10.0.0.1", "10.0.0.3")]["mbit_s"])
        self.assertEqual(found[("10.0.0.2", "10.0.0.3")]["round"], 1)

    def test_a_cell_below_its_baseline_fails_the_report(self):
        baseline = os.path.join(self.folder, "baseline.json")
        with open(baseline, "w") as out:
            json.dump([{"src": "10.0.0.1", "dst": "10.0.0.2", "mbit_s": 95.0},
                       {"src": "10.0.0.2", "dst": "10.0.0.3", "mbit_s": 95.0},
                       {"src": "10.0.0.2", "dst": "10.0.0.1", "mbit_s": 100.0},
                       {"src": "10.0.0.1", "dst": "10.0.0.3", "mbit_s": 95.0}], out)
        status, output, _ = mesh("report", RECORDS, "--baseline", baseline)
        self.assertEqual(status, 1)
        self.assertTrue(output.endswith(
            "\nbelow 0.90 of the baseline: 10.0.0.1 -> 10.0.0.3 failed, baseline 95.00 Mbit/s\n"
            "below 0.90 of the baseline: 10.0.0.2 -> 10.0.0.3 61.00 Mbit/s, "
            "baseline 95.00 Mbit/s\n"), output)
        status, output, _ = mesh("report", RECORDS, "--baseline", baseline, "--min-ratio", "0.6")
        self.assertEqual(status, 1)
        self.assertEqual(output.count("below 0.60 of the baseline"), 1)
        with open(baseline, "w") as out:
            json.dump([{"src": "10.0.0.1", "dst": "10.0.0.2", "mbit_s": 95.0}], out)
        self.assertEqual(mesh("report", RECORDS, "--baseline", baseline)[0], 0)

    def test_input_without_mesh_records_is_an_error(self):
        empty = os.path.join(self.folder, "run.jsonl")
        with open(empty, "w") as out:
            out.write('{"event":"summary","bytes":1}\nnot json\n')
        status, _, error = mesh("report", empty)
        self.assertNotIn(status, (0, 1))
        self.assertIn("no mesh records", error)

    @unittest.skipUnless(script_has_matplotlib(), "needs matplotlib")
    def test_the_heatmap_is_a_png(self):
        picture = os.path.join(self.folder, "mesh.png")
        self.assertEqual(mesh("report", RECORDS, "--heatmap", picture)[0], 0)
        with open(picture, "rb") as drawn:
            self.assertEqual(drawn.read(8), b"\x89PNG\r\n\x1a\n")


@unittest.skipIf(WINDOWS, "the agent runs the Linux program")
class Agent(RatewireTest):
    """The agent on 127.0.0.1, 127.0.0.2 and 127.0.0.3, one server for all."""

    def agent(self, *arguments, timeout=60):
        done = subprocess.run([MESH, "agent", "--ratewire", PROGRAM] +
                              list(arguments), capture_output=True, text=True, timeout=timeout)
        records = [json.loads(line) for line in done.stdout.splitlines()]
        return done.returncode, records, done.stderr

    def test_a_late_agent_skips_the_rounds_gone_and_runs_each_of_the_rest_once(self):
        _, port = self.start_server(arguments=["-N64"])
        with tempfile.NamedTemporaryFile("w") as members:
            members.write("127.0.0.3\n127.0.0.1\n127.0.0.2\n")
            members.flush()
            rounds = load_mesh().schedule(["127.0.0.1", "127.0.0.2", "127.0.0.3"])
            mine = {number: pairs for number, (pairs, _) in enumerate(rounds)
                    if any(src == "127.0.0.1" for src, _ in pairs)}
            # Slots of 2 s: rounds 0 to 2 are too late to run in full.
            start = time.time() - 5
            status, records, _ = self.agent("--members", members.name, "--self", "127.0.0.1",
                                            "--start", str(start), "--seconds", "1",
                                            "--gap", "1", "--port", str(port))
        self.assertEqual(status, 0)
        missed = sorted(r["mesh"]["round"] for r in records if r.get("error") == "missed")
        measured = sorted(r["mesh"]["round"] for r in records if r["event"] == "summary")
        self.assertEqual(missed, [n for n in mine if n < 3])
        self.assertEqual(measured, [n for n in mine if n >= 3])
        for record in records:
            test = record["mesh"]
            self.assertEqual(test["src"], "127.0.0.1")
            self.assertIn(("127.0.0.1", test["dst"]), mine[test["round"]])
            if test["start_ms"] is not None:
                self.assertGreaterEqual(test["start_ms"], int((start + test["round"] * 2) * 1000))

    def test_members_it_cannot_read_or_agree_on_end_it_with_status_1(self):
        common = ["--self", "127.0.0.1", "--start", str(time.time())]
        status, _, error = self.agent("--members", "/nonexistent/members", *common)
        self.assertEqual(status, 1)
        self.assertIn("/nonexistent/members", error)
        with tempfile.NamedTemporaryFile("w") as members:
            members.write("127.0.0.2\n127.0.0.3\n")
            members.flush()
            status, _, error = self.agent("--members", members.name, *common)
            self.assertEqual(status, 1)
            self.assertIn("127.0.0.1 is not among the 2 members", error)
        # A name that never holds as many addresses as expected.
        began = time.monotonic()
        status, _, error = self.agent("--members-dns", "127.0.0.1", "--expect", "2",
                                      "--dns-timeout", "1", *common)
        self.assertEqual(status, 1)
        self.assertLess(time.monotonic() - began, 10)
        status, records, _ = self.agent("--members-dns", "127.0.0.1", "--expect", "1", *common)
        self.assertEqual((status, records), (0, []))

    def test_linger_stays_up_after_the_last_round(self):
        lingering = subprocess.Popen([MESH, "agent", "--members-dns", "127.0.0.1",
                                      "--self", "127.0.0.1", "--start", str(time.time()),
                                      "--linger"], stdout=subprocess.DEVNULL)
        self.addCleanup(lambda: lingering.poll() is None and (lingering.kill(), lingering.wait()))
        with self.assertRaises(subprocess.TimeoutExpired):
            lingering.wait(2)


def make_fleet(test_class, letter, count, queue="5ms"):
    """Makes count host namespaces on one bridge (a namespace of its own),
    removed once the class's tests are done; each host's link is a token
    bucket of LINK_RATE_MBIT each way with a queue of the given time. Every host knows every other's
    hardware address, so that a host that drops everything stays silent
    instead of failing its neighbours' lookups. Returns [(namespace, address)]."""
    tag = str(os.getpid())
    bridge = "rwm%sb-%s" % (letter, tag)
    hosts = [("rwm%s%d-%s" % (letter, number, tag), "198.18.0.%d" % (number + 1))
             for number in range(count)]
    names = [bridge] + [name for name, _ in hosts]

    def remove():
        for name in names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    test_class.addClassCleanup(remove)
    for name in names:
        ip("netns", "add", name)
        ip("-n", name, "link", "set", "lo", "up")
    ip("-n", bridge, "link", "add", "br0", "type", "bridge")
    ip("-n", bridge, "link", "set", "br0", "up")
    shaping = ["root", "tbf", "rate", "%dmbit" % LINK_RATE_MBIT, "burst", "16kb", "latency", queue]
    hardware = {}
    for number, (name, address) in enumerate(hosts):
        device = "m%s%d" % (letter, number)
        ip("link", "add", device + "a", "netns", name, "type", "veth",
           "peer", "name", device + "b", "netns", bridge)
        ip("-n", name, "addr", "add", address + "/24", "dev", device + "a")
        ip("-n", name, "link", "set", device + "a", "up")
        ip("-n", bridge, "link", "set", device + "b", "master", "br0", "up")
        for namespace, end in ((name, device + "a"), (bridge, device + "b")):
            subprocess.run(["tc", "-n", namespace, "qdisc", "add", "dev", end] + shaping,
                           check=True)
        shown = subprocess.run(["ip", "-n", name, "-j", "link", "show", device + "a"],
                               check=True, capture_output=True, text=True).stdout
        hardware[address] = (json.loads(shown)[0]["address"])
    for number, (name, _) in enumerate(hosts):
        for address, mac in hardware.items():
            ip("-n", name, "neigh", "replace", address, "lladdr", mac,
               "dev", "m%s%d" % (letter, number) + "a", "nud", "permanent")
    return hosts


def silence(letter, hosts, number):
    """Makes host number drop every packet it would send or receive, on
    both ends of its link."""
    name = hosts[number][0]
    device = "m%s%d" % (letter, number)
    bridge = "rwm%sb-%d" % (letter, os.getpid())
    for namespace, end in ((name, device + "a"), (bridge, device + "b")):
        subprocess.run(["tc", "-n", namespace, "qdisc", "replace", "dev", end, "root", "blackhole"],
                       check=True)


def in_namespace(name, command):
    return ["ip", "netns", "exec", name] + command


@unittest.skipUnless(CAN_MAKE_NAMESPACES and not WINDOWS,
                     "needs root, ip and tc for network namespaces, and the Linux program")
class _Fleet(RatewireTest):
    LETTER = None
    COUNT = 8
    SECONDS = 3
    GAP = 1  # a shorter gap than the default, so that 14 rounds fit the test's time
    QUEUE = "5ms"

    @classmethod
    def setUpClass(cls):
        cls.hosts = make_fleet(cls, cls.LETTER, cls.COUNT, cls.QUEUE)

    def run_fleet(self, without_server=(), both_ways=False):
        """Starts a server on every host but those of without_server and an
        agent on every host; returns each agent's (status, records), the
        start time and the seconds the whole run took."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        members = os.path.join(folder, "members")
        with open(members, "w") as out:
            out.write("".join("%s\n" % address for _, address in reversed(self.hosts)))
        for number, (name, _) in enumerate(self.hosts):
            if number not in without_server:
                server = self.start(["-s", "-N64", "-json"], wrapper=in_namespace(name, []))
                server.wait_for('"event":"start"')
        rounds = (self.COUNT - 1) * (1 if both_ways else 2)
        began = time.time()
        start = began + 2
        agents = []
        for name, address in self.hosts:
            output = open(os.path.join(folder, address + ".jsonl"), "w+")
            self.addCleanup(output.close)
            command = [MESH, "agent", "--members", members, "--self", address,
                       "--start", "%.3f" % start, "--seconds", str(self.SECONDS),
                       "--gap", str(self.GAP), "--ratewire", PROGRAM]
            command += ["--both-ways"] if both_ways else []
            process = subprocess.Popen(in_namespace(name, command), stdin=subprocess.DEVNULL,
                                       stdout=output)
            self.addCleanup(lambda p=process: p.poll() is None and (p.kill(), p.wait()))
            agents.append((process, output))
        # Every agent is done by the end of the last round's slot.
        end = start + rounds * (self.SECONDS + self.GAP) + 3
        results = []
        for process, output in agents:
            status = process.wait(max(1.0, end - time.time()))
            output.seek(0)
            results.append((status, [json.loads(line) for line in output if line.strip()]))
        self.folder = folder
        return results, start, time.time() - began

    def report(self):
        cells = os.path.join(self.folder, "cells.json")
        arguments = ["report", "--json", cells] + [
            os.path.join(self.folder, address + ".jsonl") for _, address in self.hosts]
        if SAMPLE_DIR and script_has_matplotlib():
            arguments += ["--heatmap", os.path.join(SAMPLE_DIR, "%s.png" % type(self).__name__)]
        status, output, error = mesh(*arguments)
        self.assertIn(status, (0, 1), error)
        if SAMPLE_DIR:
            with open(os.path.join(SAMPLE_DIR, "%s.txt" % type(self).__name__), "w") as out:
                out.write(output)
        with open(cells) as written:
            return {(c["src"], c["dst"]): c for c in json.load(written)}

    def assert_near_goodput(self, cell):
        self.assertIsNone(cell["error"], cell)
        self.assertLess(abs(cell["mbit_s"] - GOODPUT_MBIT), 0.02 * GOODPUT_MBIT, cell)

    def assert_one_test_a_host_at_a_time(self, results, start):
        spans = {}
        for _, records in results:
            for record in records:
                test = record["mesh"]
                if test["start_ms"] is None:
                    continue
                # Each round begins on time, whatever the rounds before it did.
                scheduled = (start + test["round"] * (self.SECONDS + self.GAP)) * 1000
                self.assertLess(abs(test["start_ms"] - scheduled), 500, test)
                for host in (test["src"], test["dst"]):
                    spans.setdefault(host, set()).add((test["start_ms"], test["end_ms"]))
        for host, taken in spans.items():
            ordered = sorted(taken)
            for earlier, later in zip(ordered, ordered[1:]):
                self.assertLessEqual(earlier[1], later[0], host)


class Fleet(_Fleet):  # slow, alone
    LETTER = "f"

    def test_every_directed_pair_at_the_link_s_goodput_one_test_a_host_at_a_time(self):
        results, start, seconds = self.run_fleet()
        self.assertLess(seconds, 90)
        self.assertEqual([status for status, _ in results], [0] * self.COUNT)
        self.assert_one_test_a_host_at_a_time(results, start)
        cells = self.report()
        self.assertEqual(len(cells), self.COUNT * (self.COUNT - 1))
        for cell in cells.values():
            self.assert_near_goodput(cell)


class FleetWithFaults(_Fleet):  # slow, alone
    """One host's server stopped, another host silent (it drops every packet)."""
    LETTER = "g"
    STOPPED = 2
    SILENT = 5

    def test_the_failed_cells_are_marked_and_the_rest_measured_on_time(self):
        silence(self.LETTER, self.hosts, self.SILENT)
        results, start, seconds = self.run_fleet(without_server=(self.STOPPED,))
        self.assertLess(seconds, 90)
        self.assertEqual([status for status, _ in results], [0] * self.COUNT)
        self.assert_one_test_a_host_at_a_time(results, start)
        cells = self.report()
        self.assertEqual(len(cells), self.COUNT * (self.COUNT - 1))
        stopped, silent = self.hosts[self.STOPPED][1], self.hosts[self.SILENT][1]
        for (src, dst), cell in cells.items():
            with self.subTest(src=src, dst=dst):
                if silent in (src, dst):
                    # A silent peer costs its slot, not minutes.
                    self.assertEqual(cell["error"], "timeout")
                    self.assertLess(cell["end_ms"] - cell["start_ms"],
                                    (self.SECONDS + self.GAP) * 1000)
                elif dst == stopped:
                    self.assertEqual(cell["error"], "connect: Connection refused")
                else:
                    self.assert_near_goodput(cell)


@unittest.skipUnless(shutil.which("iperf3"), "needs iperf3 to compare with")
class FleetBothWays(_Fleet):  # slow, alone
    LETTER = "h"

    def iperf3_both_ways(self):
        """What iperf3 --bidir measures over one pair's links, Mbit/s each
        way, at its best of three runs of T."""
        (server_host, server_address), (client_host, _) = self.hosts[:2]
        server = subprocess.Popen(in_namespace(server_host, ["iperf3", "-s"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        measured = []
        for _ in range(50):
            done = subprocess.run(in_namespace(client_host, [
                "iperf3", "-c", server_address, "--bidir", "-t%d" % self.SECONDS, "-J"]),
                capture_output=True, text=True, timeout=30)
            end = json.loads(done.stdout or "{}").get("end", {}) if done.returncode == 0 else {}
            if "sum_received" in end:
                measured.append([end[name]["bits_per_second"] / 1e6
                                 for name in ("sum_received", "sum_received_bidir_reverse")])
                if len(measured) == 3:
                    break
            else:
                time.sleep(0.1)  # the server is not listening yet
        self.assertEqual(len(measured), 3, done.stdout)
        return max(measured, key=sum)

    def test_each_pair_both_ways_at_once_as_iperf3_measures_it(self):
        expected = self.iperf3_both_ways()
        results, start, seconds = self.run_fleet(both_ways=True)
        self.assertLess(seconds, 90)
        self.assertEqual([status for status, _ in results], [0] * self.COUNT)
        self.assert_one_test_a_host_at_a_time(results, start)
        cells = self.report()
        self.assertEqual(len(cells), self.COUNT * (self.COUNT - 1))
        # Both ways at once over a queue of 5 ms, a test of 3 s retransmits
        # a thousand segments or so, and its sending figure waits for the
        # last of them: a few cells of a fleet come out 2 to 8% below the
        # rest (iperf3's runs vary alike). The fleet's median within 2% of
        # iperf3; every cell within 10%, which a link shared by two tests
        # would not be, and none above what the link carries one way.
        reference = sum(expected) / 2
        figures = [cell["mbit_s"] for cell in cells.values()]
        self.assertTrue(all(cell["error"] is None for cell in cells.values()), cells)
        self.assertLess(abs(statistics.median(figures) - reference), 0.02 * reference,
                        (figures, expected))
        for cell in cells.values():
            self.assertGreater(cell["mbit_s"], 0.9 * reference, (cell, expected))
            self.assertLess(cell["mbit_s"], GOODPUT_MBIT, cell)


def kubectl_kustomize(folder):
    folder = os.path.join(SOURCE, "deploy", "kubernetes", folder)
    done = subprocess.run(["kubectl", "kustomize", folder], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


@unittest.skipUnless(shutil.which("kubectl"), "needs kubectl for its kustomize")
class KubernetesDeploy(unittest.TestCase):
    def test_both_networks_render_offline_unprivileged(self):
        status, pods, error = kubectl_kustomize(".")
        self.assertEqual(status, 0, error)
        status, hosts, error = kubectl_kustomize("host-network")
        self.assertEqual(status, 0, error)
        for rendered in (pods, hosts):
            for wanted in ("kind: DaemonSet", "kind: ConfigMap", "clusterIP: None",
                           "publishNotReadyAddresses: true", "runAsUser: 65534",
                           "runAsNonRoot: true", "allowPrivilegeEscalation: false",
                           "- --linger", "- -N64", "fieldPath: status.podIP"):
                self.assertIn(wanted, rendered)
            self.assertEqual(rendered.count("readOnlyRootFilesystem: true"), 2)
            self.assertNotIn("privileged: true", rendered)
        self.assertNotIn("hostNetwork", pods)
        self.assertIn("hostNetwork: true", hosts)
        self.assertIn("dnsPolicy: ClusterFirstWithHostNet", hosts)


STATIC_PROGRAM = os.path.join(os.path.dirname(PROGRAM), "ratewire-static")


@unittest.skipUnless(shutil.which("podman") and os.path.exists(STATIC_PROGRAM) and not WINDOWS,
                     "needs podman and the statically linked program (ratewire-static)")
class ServerImage(unittest.TestCase):
    def test_an_image_from_scratch_builds_and_runs_where_podman_can(self):
        context = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, context)
        shutil.copy(STATIC_PROGRAM, os.path.join(context, "ratewire"))
        tag = "localhost/ratewire-test-%d:1.0" % os.getpid()
        done = subprocess.run(["podman", "build", "-q", "-f",
                               os.path.join(SOURCE, "deploy", "Containerfile"), "-t", tag, context],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.addCleanup(subprocess.run, ["podman", "rmi", "-f", tag], capture_output=True)
        done = subprocess.run(["podman", "run", "--rm", "--network=none", tag, "-h"],
                              capture_output=True, text=True, timeout=120)
        if "Usage:" not in done.stderr:
            self.skipTest("podman cannot run containers here: %s" %
                          (done.stderr.strip().splitlines() or ["?"])[-1])
        self.assertIn("Ratewire 1.0", done.stderr)

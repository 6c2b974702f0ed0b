"""ratewire-mesh: the schedule, the report, a fleet of hosts in network
namespaces on one bridge, the Kubernetes files and the image."""
import importlib.machinery
import importlib.util
import itertools
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import CAN_MAKE_NAMESPACES, PROGRAM, SANITIZED, WINDOWS, RatewireTest, ip

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
MESH = os.path.join(SOURCE, "scripts", "ratewire-mesh")
RECORDS = os.path.join(HERE, "mesh_records.jsonl")

# A TCP segment of 1448 bytes (timestamps on) travels in a frame of 1514.
LINK_RATE_MBIT = 100
GOODPUT_MBIT = LINK_RATE_MBIT * 1448 / 1514
SAMPLE_DIR = os.environ.get("RATEWIRE_MESH_SAMPLE")  # where a fleet run leaves its report


def load_mesh():
    loader = importlib.machinery.SourceFileLoader("ratewire_mesh", MESH)
    spec = importlib.util.spec_from_loader("ratewire_mesh", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def mesh(*arguments, timeout=60):
    done = subprocess.run([sys.executable, MESH] + list(arguments), capture_output=True,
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

    @unittest.skipUnless(importlib.util.find_spec("matplotlib"), "needs matplotlib")
    def test_the_heatmap_is_a_png(self):
        picture = os.path.join(self.folder, "mesh.png")
        self.assertEqual(mesh("report", RECORDS, "--heatmap", picture)[0], 0)
        with open(picture, "rb") as drawn:
            self.assertEqual(drawn.read(8), b"\x89PNG\r\n\x1a\n")

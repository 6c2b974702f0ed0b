#!/usr/bin/env python3
"""Ratewire's benchmark: throughput against the floor and the peers, the
meter's cost per call, memory, and accuracy on a shaped link.

    bench/run.py [--build DIR] [--mib N] [--runs R] [--plot FILE] [--smoke]
                 [--zero-copy-pairs P] [--only zero-copy]

Throughput in 1024-byte pieces (--mib N) and in 128 KiB pieces (5 N), and
a sweep of piece sizes for Ratewire and the floor, plotted into FILE
(docs/piece_sizes.png). Everything runs on 127.0.0.1, except the accuracy part, which makes two
network namespaces of its own joined by a veth pair (root only; skipped
otherwise) and removes them on every way out. --smoke is the short form CI
runs: a few MiB, one run of each.
"""
import argparse
import contextlib
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 600
GOODPUT = 100e6 / 8 * 1448 / 1514  # TCP payload of a 100 Mbit/s link, MTU 1500, timestamps
# Each end on a core of its own, the same for every tool, where there are
# cores enough: the machine's scheduler otherwise adds most of the noise.
PINNED = os.cpu_count() >= 4 and shutil.which("taskset")
SERVER_CPU, CLIENT_CPU, BENCH_CPU = ("1", "2", "3") if PINNED else (None, None, None)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def free_ports(count):
    """count distinct free ports: each probe stays open until all are chosen,
    so that the system cannot give one out twice."""
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket()
            probes.append(probe)
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def free_port_run(count):
    """The first of count consecutive free ports, all of them probed at once:
    a peer such as nuttcp takes the ports above the one it is given."""
    import random
    for _ in range(100):
        base = random.randrange(20000, 60000 - count)
        probes = []
        try:
            for port in range(base, base + count):
                probe = socket.socket()
                probes.append(probe)
                probe.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no %d consecutive free ports" % count)


def wait_listening(port, deadline=10):
    """Waits until a socket listens on the port, by the kernel's table (a probe
    connection would be counted as a client)."""
    wanted = ":%04X" % port
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        for name in ("/proc/net/tcp", "/proc/net/tcp6"):  # iperf3 listens on IPv6 too
            with open(name) as table:
                if any(row.split()[1].endswith(wanted) and row.split()[3] == "0A"
                       for row in table.readlines()[1:]):
                    return
        time.sleep(0.005)
    raise RuntimeError("nothing listens on port %d" % port)


class Process:
    """A child whose output is collected, and whose CPU use wait4 reports."""

    def __init__(self, command, netns=None, cpu=None):
        if cpu:
            command = ["taskset", "-c", cpu] + command
        if netns:
            command = ["ip", "netns", "exec", netns] + command
        self.popen = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
        self.output = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for data in iter(lambda: self.popen.stdout.read1(65536), b""):
            self.output += data

    def wait_output(self, text, count=1):
        end = time.monotonic() + TIMEOUT
        while self.output.count(text.encode()) < count:
            if time.monotonic() > end or self.popen.poll() is not None and not self.reader.is_alive():
                raise RuntimeError("%r not seen in %r" % (text, self.output[-500:]))
            time.sleep(0.002)

    def finish(self, stop=False):
        """Waits for the process to end (ends it first if asked) and returns
        its resource use."""
        if stop:
            self.popen.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(self.popen.pid, 0)
        self.popen.returncode = os.waitstatus_to_exitcode(status)
        self.reader.join(TIMEOUT)
        return usage

    def kill(self):
        if self.popen.returncode is None and self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


def run_ratewire(build, mib, piece=1024, reverse=False, zero_copy=False):
    """The client sends mib MiB; with reverse, -R on both ends: the server
    sends them and the client receives; with zero_copy, the sender has -Z."""
    program = os.path.join(build, "ratewire")
    port = free_port()
    size = ["-l%d" % piece]
    amount = ["-m%d" % mib]
    sender = ["-Z"] if zero_copy else []
    server = Process([program, "-s", "-p%d" % port] + size +
                     (["-R"] + amount + sender if reverse else []), cpu=SERVER_CPU)
    try:
        server.wait_output("Waiting for new connection...")
        start = time.monotonic()
        client = Process([program, "-p%d" % port, "127.0.0.1"] + size +
                         (["-R"] if reverse else amount + sender), cpu=CLIENT_CPU)
        client_usage = client.finish()
        seconds = time.monotonic() - start
        server.wait_output("Client disconnected.")
        return seconds, client_usage, server.finish(stop=True)
    finally:
        server.kill()


def run_pair(server_command, client_command, port):
    server = Process(server_command, cpu=SERVER_CPU)
    try:
        wait_listening(port)
        start = time.monotonic()
        client = Process(client_command, cpu=CLIENT_CPU)
        client_usage = client.finish()
        seconds = time.monotonic() - start
        if client.popen.returncode:
            raise RuntimeError("client failed: %r" % client.output[-500:])
        return seconds, client_usage, server.finish()
    finally:
        server.kill()


def run_floor(build, mib, piece=1024):
    program = os.path.join(build, "bench", "ratewire_floor")
    port = free_port()
    return run_pair([program, "-s", str(port), str(piece)],
                    [program, "127.0.0.1", str(port), str(mib), str(piece)], port)


def run_iperf3(build, mib, piece=None, reverse=False, zero_copy=False):
    """piece None: iperf3's own default (128 KiB)."""
    port = free_port()
    size = ["-l", str(piece)] if piece else []
    return run_pair(["iperf3", "-s", "-1", "-p", str(port)],
                    ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-n", "%dM" % mib] + size +
                    (["-R"] if reverse else []) + (["-Z"] if zero_copy else []), port)


def run_nuttcp(build, mib, piece):
    """nuttcp counts -n in buffers, so the piece is always given: its own
    default (64 KiB here) would halve the amount sent."""
    control, data = free_port(), free_port_run(1)
    # --nofork: the server's own process does the work, so that wait4 counts it.
    return run_pair(["nuttcp", "-1", "--nofork", "-P", str(control), "-p", str(data)],
                    ["nuttcp", "-n%d" % (mib * 1024 * 1024 // piece), "-l%d" % piece,
                     "-P", str(control), "-p", str(data), "127.0.0.1"], control)


def run_rounds(tools, build, mib, runs):
    """Each tool runs runs times, the order rotating every round so that no
    tool always goes first; returns each tool's list of (seconds, client
    usage, server usage). The first two are ours and must succeed; a peer
    (any other) that fails is left out of the table, with a word, so that a
    peer's trouble never fails the benchmark."""
    results = {name: [] for name, _ in tools}
    ours = {name for name, _ in tools[:2]}
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, runner in order:
            if name not in results:
                continue
            try:
                results[name].append(runner(build, mib))
            except RuntimeError as error:
                if name in ours:
                    raise
                print("(%s failed and is left out: %s)" % (name, str(error)[:200]))
                del results[name]
    return results


def cpu_per_gib(usages, gib):
    return "%.2f+%.2f" % (statistics.median(u.ru_utime for u in usages) / gib,
                          statistics.median(u.ru_stime for u in usages) / gib)


def throughput(build, mib, runs, title, tools, base="floor"):
    """tools: (name, runner taking build and mib); the first two are
    Ratewire and the base that each run is compared with (the floor)."""
    tools = [(name, runner) for name, runner in tools
             if name.split()[0] not in ("iperf3", "nuttcp") or shutil.which(name.split()[0])]
    results = run_rounds(tools, build, mib, runs)
    gib = mib / 1024
    print("== Throughput on 127.0.0.1: %d MiB %s, %d run(s) each, alternating"
          % (mib, title, runs))
    print("%-17s %8s %8s %8s   %-20s %-15s %-15s %s" % (
        "", "MiB/s", "min", "max", "/%s (min-max)" % base, "client user+sys", "server user+sys",
        "both, CPU s/GiB"))
    floor_name = tools[1][0]
    floor_rates = [mib / r[0] for r in results[floor_name]]
    for name, _ in tools:
        if name not in results:
            continue
        rates = [mib / r[0] for r in results[name]]
        # Each run's ratio to the floor's run of the same round, so that the
        # machine's drift over the whole benchmark cancels out.
        ratios = [rate / floor for rate, floor in zip(rates, floor_rates)]
        clients = [r[1] for r in results[name]]
        servers = [r[2] for r in results[name]]
        both = statistics.median(c.ru_utime + c.ru_stime + s.ru_utime + s.ru_stime
                                 for c, s in zip(clients, servers)) / gib
        print("%-17s %8.1f %8.1f %8.1f   %.3f (%.3f-%.3f)  %-15s %-15s %.3f" % (
            name, statistics.median(rates), min(rates), max(rates), statistics.median(ratios),
            min(ratios), max(ratios), cpu_per_gib(clients, gib), cpu_per_gib(servers, gib), both))
    pinning = ("server on CPU %s, client on CPU %s" % (SERVER_CPU, CLIENT_CPU) if PINNED
               else "not pinned")
    print("(medians of the runs; %s; CPU in seconds per GiB; a rate runs from the client's "
          "start to its exit)\n" % pinning)


def small_pieces(build, mib, runs):
    throughput(build, mib, runs, "in 1024-byte pieces", [
        ("ratewire", run_ratewire), ("floor", run_floor),
        ("iperf3 -l 1K", lambda b, m: run_iperf3(b, m, 1024)),
        ("nuttcp -l1024", lambda b, m: run_nuttcp(b, m, 1024))])


def large_pieces(build, mib, runs):
    throughput(build, mib, runs, "in 128 KiB pieces (iperf3's default)", [
        ("ratewire -l128K", lambda b, m: run_ratewire(b, m, 131072)),
        ("floor 128K", lambda b, m: run_floor(b, m, 131072)),
        ("iperf3", run_iperf3),
        ("nuttcp -l128K", lambda b, m: run_nuttcp(b, m, 131072)),
        ("ratewire -Z", lambda b, m: run_ratewire(b, m, 131072, zero_copy=True)),
        ("iperf3 -Z", lambda b, m: run_iperf3(b, m, zero_copy=True))])


def reverse_direction(build, mib, runs):
    throughput(build, mib, runs, "in 128 KiB pieces, the server sending", [
        ("ratewire -R", lambda b, m: run_ratewire(b, m, 131072, reverse=True)),
        ("ratewire forward", lambda b, m: run_ratewire(b, m, 131072)),
        ("iperf3 -R", lambda b, m: run_iperf3(b, m, reverse=True))], base="forward")


# -Z against iperf3 -Z: one stream, 128 KiB pieces, each end pinned to a core
# of its own, on the first two cores and on the last two.
ZERO_COPY_TARGET = 1.2


def core_pairs():
    """(server core, client core): the first two and the last two."""
    count = os.cpu_count()
    return [("0", "1"), (str(count - 2), str(count - 1))] if count >= 4 else [(None, None)]


def zero_copy_commands(build, tool, mib, port):
    """The server's and the client's command of one run, as typed by hand."""
    if tool == "ratewire -Z":
        program = os.path.join(build, "ratewire")
        return ([program, "-s", "-p%d" % port, "-l128K"],
                [program, "-p%d" % port, "-l128K", "-m%d" % mib, "-Z", "127.0.0.1"])
    return (["iperf3", "-s", "-1", "-p", str(port)],
            ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-n", "%dM" % mib, "-Z"])


def zero_copy_server(build, tool, mib, core):
    """The server of one run, listening, and its port: on another port where
    something else took the one chosen before the server could (a busy
    machine's other programs)."""
    for _ in range(3):
        port = free_port()
        server = Process(zero_copy_commands(build, tool, mib, port)[0], cpu=core)
        try:
            wait_listening(port, 5)
            return server, port
        except RuntimeError:
            gone = server.popen.poll() is not None
            server.kill()
            if not gone:
                raise
    raise RuntimeError("%s's server could not listen: %r" % (tool, server.output[-300:]))


def zero_copy_run(build, tool, mib, cores):
    """One run: the server started and listening, then the client, timed by
    the wall clock from its start to its exit. Returns (MiB/s, the client's
    CPU seconds)."""
    server, port = zero_copy_server(build, tool, mib, cores[0])
    client_command = zero_copy_commands(build, tool, mib, port)[1]
    try:
        start = time.monotonic()
        client = Process(client_command, cpu=cores[1])
        usage = client.finish()
        seconds = time.monotonic() - start
        if client.popen.returncode:
            raise RuntimeError("%s failed: %r" % (tool, client.output[-500:]))
        return mib / seconds, usage.ru_utime + usage.ru_stime
    finally:
        server.kill()


def speed_bands(speeds):
    """Splits the runs into the machine's bands of speed, by their speeds:
    at the cut of the sorted speeds that leaves the least spread within each
    part (of their logarithms), where the two parts lie at least 10% apart
    and each holds two or more; otherwise one band. Returns the runs'
    indices, slowest band first."""
    order = sorted(range(len(speeds)), key=lambda index: speeds[index])
    logs = [math.log(speeds[index]) for index in order]
    best, best_spread = None, None
    for cut in range(2, len(order) - 1):
        if speeds[order[cut]] < 1.10 * speeds[order[cut - 1]]:
            continue
        spread = (statistics.pvariance(logs[:cut]) * cut +
                  statistics.pvariance(logs[cut:]) * (len(logs) - cut))
        if best_spread is None or spread < best_spread:
            best, best_spread = cut, spread
    return [order] if best is None else [order[:best], order[best:]]


def rates_text(rates):
    return "%.0f (%.0f-%.0f)" % (statistics.median(rates), min(rates), max(rates))


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    low, middle, high = statistics.quantiles(values, n=4, method="inclusive")
    return low, middle, high


def cpu_busy():
    """Each CPU's (busy, all) jiffies so far, from /proc/stat."""
    busy = {}
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if re.match(r"cpu\d+$", fields[0]):
                numbers = [int(field) for field in fields[1:]]
                idle = numbers[3] + numbers[4]
                busy[fields[0][3:]] = (sum(numbers) - idle, sum(numbers))
    return busy


def others_load(before, after, cores):
    """How busy the CPUs the runs did not use were, on average, between two
    samples of cpu_busy."""
    used = set(core for pair in cores for core in pair if core is not None)
    busy = all_time = 0
    for cpu in after:
        if cpu not in used and cpu in before:
            busy += after[cpu][0] - before[cpu][0]
            all_time += after[cpu][1] - before[cpu][1]
    return 100.0 * busy / max(all_time, 1)


def zero_copy_verdict(build, mib, pairs, cores):
    """Interleaved pairs of runs at one size on one pair of cores, the order
    alternating; prints each program's rates and the pairs' ratios by band of
    the machine's speed; returns whether the target is met: the median ratio
    of the pairs, of all and of each band's, at least the target."""
    rates = {"ratewire -Z": [], "iperf3 -Z": []}
    cpu = {"ratewire -Z": [], "iperf3 -Z": []}
    tools = list(rates)
    for round_number in range(pairs):
        order = tools if round_number % 2 == 0 else tools[::-1]
        for tool in order:
            rate, seconds = zero_copy_run(build, tool, mib, cores)
            rates[tool].append(rate)
            cpu[tool].append(seconds / (mib / 1024))
    ours, theirs = rates["ratewire -Z"], rates["iperf3 -Z"]
    ratios = [a / b for a, b in zip(ours, theirs)]
    # A pair's two runs follow each other: the band is the machine's at the
    # time, judged by both programs alike (their rates' geometric mean).
    bands = speed_bands([math.sqrt(a * b) for a, b in zip(ours, theirs)])
    met = statistics.median(ratios) >= ZERO_COPY_TARGET
    for number, band in enumerate(bands):
        band_ratios = [ratios[index] for index in band]
        met = met and statistics.median(band_ratios) >= ZERO_COPY_TARGET
        print("%-6s %6s  %-5s %5d  %-19s %-19s %.3f (%.3f-%.3f)" % (
            ("%s,%s" % cores if cores[0] else "-") if number == 0 else "",
            mib if number == 0 else "", ("slow", "fast")[number] if len(bands) == 2 else "one",
            len(band), rates_text([ours[index] for index in band]),
            rates_text([theirs[index] for index in band]), statistics.median(band_ratios),
            min(band_ratios), max(band_ratios)))
    low, middle, high = quartiles(ratios)
    print("%-6s %6s  all   %5d  ratio median %.3f, quartiles %.3f-%.3f; sender CPU s/GiB %.3f "
          "against %.3f: %s" % ("", "", len(ratios), middle, low, high,
                                statistics.median(cpu["ratewire -Z"]),
                                statistics.median(cpu["iperf3 -Z"]), "met" if met else "NOT met"))
    return met


def zero_copy_against_iperf3(build, mibs, pairs):
    """-Z against iperf3 -Z at each size in mibs, pairs rounds each, on the
    first two cores and on the last two."""
    if not shutil.which("iperf3"):
        print("== -Z against iperf3 -Z: skipped (no iperf3)\n")
        return
    cores = core_pairs() if shutil.which("taskset") else [(None, None)]
    print("== -Z against iperf3 -Z on 127.0.0.1: one stream, 128 KiB pieces, %d pair(s) of runs "
          "a size, the order alternating" % pairs)
    print("%-6s %6s  %-5s %5s  %-19s %-19s %s" % ("cores", "MiB", "band", "pairs", "ratewire -Z MiB/s",
                                                 "iperf3 -Z MiB/s", "ratio (min-max)"))
    load_before, before = os.getloadavg()[0], cpu_busy()
    verdicts = [zero_copy_verdict(build, mib, pairs, pair) for pair in cores for mib in mibs]
    load_after, after = os.getloadavg()[0], cpu_busy()
    print("(medians (min-max) of the runs; a band: pairs whose two rates' geometric mean lies "
          "in the machine's slow\n or fast spell; cores: the server's, the client's, each end by "
          "taskset -c;\n a run's rate: its MiB over the wall time from the client's start to its "
          "exit, the server already listening;\n by hand: taskset -c S ratewire -s -pP -l128K; "
          "taskset -c C ratewire -pP -l128K -mM -Z 127.0.0.1;\n          taskset -c S iperf3 "
          "-s -1 -p P; taskset -c C iperf3 -c 127.0.0.1 -p P -n MM -Z)")
    print("(the other CPUs %.0f%% busy meanwhile, load average %.1f then %.1f)" % (
        others_load(before, after, cores), load_before, load_after))
    print("target %.1f times, in each band, on every pair of cores and size: %s\n" % (
        ZERO_COPY_TARGET, "met" if all(verdicts) else "NOT met"))


def both_ways(build, seconds, runs):
    """-d on one connection against a one-way run of the same time in the same
    rounds, and iperf3 --bidir: MiB/s each way, as the client reports them."""
    program = os.path.join(build, "ratewire")

    def ratewire_rates(arguments):
        port = free_port()
        server = Process([program, "-s", "-l128K", "-p%d" % port], cpu=SERVER_CPU)
        try:
            server.wait_output("Waiting for new connection...")
            client = Process([program, "-json", "-l128K", "-t%d" % seconds, "-p%d" % port,
                              "127.0.0.1"] + arguments, cpu=CLIENT_CPU)
            client.finish()
            if client.popen.returncode:
                raise RuntimeError("client failed: %r" % client.output[-500:])
            rates = {}
            for line in client.output.decode().splitlines():
                record = json.loads(line)
                if record["event"] == "summary":
                    rates[record.get("direction", "send")] = (
                        record["average_bytes_per_second"] / 1048576)
            return rates
        finally:
            server.kill()

    def iperf3_rates():
        port = free_port()
        server = Process(["iperf3", "-s", "-1", "-p", str(port)], cpu=SERVER_CPU)
        try:
            wait_listening(port)
            client = Process(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds),
                              "--bidir", "-J"], cpu=CLIENT_CPU)
            client.finish()
            end = json.loads(client.output.decode())["end"]
            return {"send": end["sum_received"]["bits_per_second"] / 8 / 1048576,
                    "receive": end["sum_received_bidir_reverse"]["bits_per_second"] / 8 / 1048576}
        except (KeyError, ValueError) as error:
            raise RuntimeError("iperf3 --bidir: %s" % error)
        finally:
            server.kill()

    tools = [("ratewire -d", lambda: ratewire_rates(["-d"])),
             ("one way", lambda: ratewire_rates([]))]
    if shutil.which("iperf3"):
        tools.append(("iperf3 --bidir", iperf3_rates))
    results = {name: [] for name, _ in tools}
    for run in range(runs):
        for name, runner in tools[run % len(tools):] + tools[:run % len(tools)]:
            if name not in results:
                continue
            try:
                results[name].append(runner())
            except RuntimeError as error:
                if name != "iperf3 --bidir":
                    raise
                print("(%s failed and is left out: %s)" % (name, str(error)[:200]))
                del results[name]
    print("== Both ways on 127.0.0.1: one connection, %d s, 128 KiB pieces, %d run(s) each"
          % (seconds, runs))
    print("%-16s %9s %9s %9s   %s" % ("", "--->", "<---", "sum", "each way / one way (min)"))
    one_way = [r["send"] for r in results["one way"]]
    for name in results:
        forward = [r["send"] for r in results[name]]
        backward = [r.get("receive", 0.0) for r in results[name]]
        ratios = [min(f, b) / o for f, b, o in zip(forward, backward, one_way)]
        print("%-16s %9.1f %9.1f %9.1f   %s" % (
            name, statistics.median(forward), statistics.median(backward),
            statistics.median([f + b for f, b in zip(forward, backward)]),
            "%.3f (%.3f)" % (statistics.median(ratios), min(ratios)) if name != "one way" else ""))
    pinning = ("server on CPU %s, client on CPU %s" % (SERVER_CPU, CLIENT_CPU) if PINNED
               else "not pinned")
    print("(medians, MiB/s as each client reports it; %s)\n" % pinning)


STREAM_COUNTS = [1, 2, 4, 8]
# Many streams: each end on a set of cores of its own.
HALF = max(1, (os.cpu_count() - 1) // 2)
SERVER_SET, CLIENT_SET = (("1-%d" % HALF, "%d-%d" % (HALF + 1, 2 * HALF)) if PINNED and HALF >= 2
                          else (None, None))
PIECE_128K = 131072


def run_together(pairs):
    """Starts each (server, client, port) command pair, servers first, and
    times the clients from the first start to the last exit; returns the
    seconds and the summed resource use of clients and of servers."""
    servers = []
    try:
        for server_command, _, port in pairs:
            servers.append(Process(server_command, cpu=SERVER_SET))
            if port:
                wait_listening(port)
        start = time.monotonic()
        clients = [Process(client_command, cpu=CLIENT_SET) for _, client_command, _ in pairs]
        client_usage = [client.finish() for client in clients]
        seconds = time.monotonic() - start
        for client in clients:
            if client.popen.returncode:
                raise RuntimeError("client failed: %r" % client.output[-500:])
        return seconds, client_usage, servers
    except BaseException:
        for server in servers:
            server.kill()
        raise


class Usage:
    """Resource use added over several processes."""

    def __init__(self, usages):
        self.ru_utime = sum(u.ru_utime for u in usages)
        self.ru_stime = sum(u.ru_stime for u in usages)


def streams_ratewire(build, mib, n, zero_copy=False):
    program = os.path.join(build, "ratewire")
    port = free_port()
    seconds, clients, servers = run_together([(
        [program, "-s", "-N%d" % n, "-l128K", "-p%d" % port],
        [program, "-N%d" % n, "-m%d" % mib, "-l128K", "-p%d" % port, "127.0.0.1"] +
        (["-Z"] if zero_copy else []), port)])
    servers[0].wait_output("Client disconnected.", n)
    return seconds, Usage(clients), Usage([servers[0].finish(stop=True)])


def streams_floor(build, mib, n):
    program = os.path.join(build, "bench", "ratewire_floor")
    pairs = []
    for port in free_ports(n):
        pairs.append(([program, "-s", str(port), str(PIECE_128K)],
                      [program, "127.0.0.1", str(port), str(mib // n), str(PIECE_128K)], port))
    seconds, clients, servers = run_together(pairs)
    return seconds, Usage(clients), Usage([server.finish() for server in servers])


def streams_iperf3(build, mib, n):
    port = free_port()
    seconds, clients, servers = run_together([(
        ["iperf3", "-s", "-1", "-p", str(port)],
        ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-P", str(n), "-n", "%dM" % mib], port)])
    return seconds, Usage(clients), Usage([servers[0].finish()])


def streams_iperf2(build, mib, n):
    """iperf 2 counts -n for each stream."""
    port = free_port()
    seconds, clients, servers = run_together([(
        ["iperf", "-s", "-p", str(port), "-l", "128K"],
        ["iperf", "-c", "127.0.0.1", "-p", str(port), "-P", str(n), "-l", "128K",
         "-n", "%dK" % (mib * 1024 // n)], port)])
    time.sleep(0.2)  # its threads report after the client has gone
    return seconds, Usage(clients), Usage([servers[0].finish(stop=True)])


def streams_nuttcp(build, mib, n, tries=3):
    """nuttcp counts -n in buffers, over all streams. Its streams take the
    data ports from the one given upwards: all of them are probed free, and
    should one be taken meanwhile, it is tried again on other ports."""
    control, data = free_port(), free_port_run(n)
    try:
        seconds, clients, servers = run_together([(
            ["nuttcp", "-1", "--nofork", "-P", str(control), "-p", str(data)],
            ["nuttcp", "-N%d" % n, "-n%d" % (mib * 1048576 // PIECE_128K), "-l%d" % PIECE_128K,
             "-P", str(control), "-p", str(data), "127.0.0.1"], control)])
    except RuntimeError:
        if tries == 1:
            raise
        return streams_nuttcp(build, mib, n, tries - 1)
    return seconds, Usage(clients), Usage([servers[0].finish()])


STREAM_TOOLS = [("ratewire -N", streams_ratewire, None), ("floor, n pairs", streams_floor, None),
                ("ratewire -N -Z", lambda b, m, n: streams_ratewire(b, m, n, True), None),
                ("iperf3 -P", streams_iperf3, "iperf3"), ("iperf 2 -P", streams_iperf2, "iperf"),
                ("nuttcp -N", streams_nuttcp, "nuttcp")]


def parallel_streams(build, stream_mib, runs, plot):
    """Each stream moves stream_mib, so that n streams run about as long as one."""
    tools = [(name, runner) for name, runner, command in STREAM_TOOLS
             if command is None or shutil.which(command)]
    print("== Parallel streams on 127.0.0.1: %d MiB a stream in 128 KiB pieces, %d run(s) each"
          % (stream_mib, runs))
    print("%-16s %3s %9s %9s %9s  %-14s %s" % ("", "n", "MiB/s", "min", "max", "/floor (min)",
                                              "both, CPU s/GiB"))
    table = {"streams": STREAM_COUNTS, "tools": {name: [] for name, _ in tools}}
    for n in STREAM_COUNTS:
        mib = stream_mib * n
        gib = mib / 1024
        at_n = [(name, lambda b, m, runner=runner: runner(b, m, n)) for name, runner in tools]
        results = run_rounds(at_n, build, mib, runs)
        floor_rates = [mib / r[0] for r in results["floor, n pairs"]]
        for name, _ in tools:
            if name not in results:
                table["tools"][name].append(None)
                continue
            rates = [mib / r[0] for r in results[name]]
            ratios = [rate / floor for rate, floor in zip(rates, floor_rates)]
            both = statistics.median(r[1].ru_utime + r[1].ru_stime + r[2].ru_utime + r[2].ru_stime
                                     for r in results[name]) / gib
            table["tools"][name].append(statistics.median(rates))
            print("%-16s %3d %9.1f %9.1f %9.1f  %.3f (%.3f)  %.3f" % (
                name, n, statistics.median(rates), min(rates), max(rates),
                statistics.median(ratios), min(ratios), both))
        print()
    sets = ("servers on CPUs %s, clients on CPUs %s" % (SERVER_SET, CLIENT_SET) if SERVER_SET
            else "not pinned")
    print("(medians; %s; CPU: both ends, user+sys seconds per GiB)" % sets)
    write_plot(table, plot, "plot_streams.py")
    print()


def many_clients(build, clients, wave, burst):
    """A server of wave connections and clients in waves of wave, each wave
    started as the one before has ended; the same clients one after another
    to a plain server; then a burst of burst clients at once."""
    program = os.path.join(build, "ratewire")
    mixes = [(1, "1K"), (2, "16K"), (4, "128K"), (3, "64K")]
    jobs = [mixes[i % len(mixes)] for i in range(clients)]
    sent_kb = sum(mib * 1024 for mib, _ in jobs)
    print("== Many clients: %d in waves of %d (-m1 to -m4, -l1K to -l128K), then %d at once"
          % (clients, wave, burst))

    def waves(server_arguments, size):
        port = free_port()
        server = Process([program, "-s", "-p%d" % port] + server_arguments)
        peak_threads = 0
        try:
            server.wait_output("Waiting for new connection...")
            start = time.monotonic()
            for first in range(0, clients, size):
                running = [Process([program, "-m%d" % mib, "-l" + piece, "-p%d" % port,
                                    "127.0.0.1"]) for mib, piece in jobs[first:first + size]]
                for client in running:
                    peak_threads = max(peak_threads, thread_count(server.popen.pid))
                    client.finish()
                    if client.popen.returncode:
                        raise RuntimeError("a client failed: %r" % client.output[-300:])
            seconds = time.monotonic() - start
            server.wait_output("Client disconnected.", clients)
            output = server.output.decode()
            served = sum(int(k) for k in re.findall(r"Client disconnected\. (\d+) Kb", output))
            return seconds, served, output.count("Refused"), peak_kb(server.popen.pid), peak_threads
        finally:
            server.kill()

    seconds, served, refused, memory_kb, threads = waves(["-N%d" % wave], wave)
    print("-N%-4d waves of %-4d %7.1f s  %s Kb served of %s sent, %d refused, peak %d kB, "
          "at most %d threads" % (wave, wave, seconds, served, sent_kb, refused, memory_kb,
                                  threads))
    seconds_one, served_one, _, memory_one, _ = waves([], 1)
    print("one at a time        %7.1f s  %s Kb served of %s sent, peak %d kB"
          % (seconds_one, served_one, sent_kb, memory_one))

    port = free_port()
    server = Process([program, "-s", "-N%d" % wave, "-p%d" % port])
    try:
        server.wait_output("Waiting for new connection...")
        crowd = [Process([program, "-t3", "-l16K", "-p%d" % port, "127.0.0.1"])
                 for _ in range(burst)]
        statuses = []
        for client in crowd:
            client.finish()
            statuses.append(client.popen.returncode)
        server.wait_output("Client disconnected.", statuses.count(0))
        output = server.output.decode()
        torn = not re.fullmatch(
            r"Ratewire 1\.0 - Entering server mode\. Press \^C to quit\n(?:%s)*" % "|".join([
                r"Waiting for new connection\.\.\.", r"\nClient connected from 127\.0\.0\.1\n",
                r"\nRefused 127\.0\.0\.1: all %d connections are in use\.\n" % wave,
                r"\r---> CPS +[\d.]+  KPS: +[\d.]+  MPS: +[\d.]+    ",
                r"(?:\nConnection \d+ from 127\.0\.0\.1:)?\nAvrg [^\n]*\nPeek [^\n]*\n"
                r"Client disconnected\. \d+ Kb transferred in [\d.]+ seconds\.\n\n\n"]), output)
        print("burst of %d: %d served, %d refused with the line, %d failed at once, %s"
              % (burst, output.count("Client disconnected."), output.count("Refused"),
                 statuses.count(255), "a line torn" if torn else "no line torn"))
    finally:
        server.kill()
    print()


def thread_count(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


SWEEP_PIECES = [1024, 4096, 16384, 65536, 131072, 1048576, 4194304]


def sweep(build, mib, runs, plot):
    """Ratewire and the floor at each piece size; each size gets MiB enough
    for about the same time, the small pieces being slower."""
    print("== Piece sizes on 127.0.0.1: Ratewire and the floor, %d run(s) each" % runs)
    print("%-9s %6s %10s %10s %10s   %-15s %-15s" % (
        "piece", "MiB", "ratewire", "floor", "ratio", "ratewire CPU", "floor CPU"))
    rows = []
    for piece in SWEEP_PIECES:
        amount = mib if piece >= 16384 else max(1, mib // (4 if piece >= 4096 else 8))
        results = run_rounds([("ratewire", lambda b, m: run_ratewire(b, m, piece)),
                              ("floor", lambda b, m: run_floor(b, m, piece))],
                             build, amount, runs)
        rate = {name: statistics.median(amount / r[0] for r in results[name])
                for name in results}
        both = {name: statistics.median(r[1].ru_utime + r[1].ru_stime + r[2].ru_utime +
                                        r[2].ru_stime for r in results[name]) / (amount / 1024)
                for name in results}
        rows.append({"piece": piece, "ratewire": rate["ratewire"], "floor": rate["floor"]})
        print("%-9s %6d %10.1f %10.1f %10.3f   %-15.3f %-15.3f" % (
            size_text(piece), amount, rate["ratewire"], rate["floor"],
            rate["ratewire"] / rate["floor"], both["ratewire"], both["floor"]))
    print("(MiB/s, medians; CPU: both ends, user+sys seconds per GiB)")
    write_plot(rows, plot)
    print()


def size_text(piece):
    return "%d MiB" % (piece >> 20) if piece >= 1048576 else "%d KiB" % (piece >> 10)


def write_plot(rows, plot, script="plot_sweep.py"):
    """Debian's matplotlib, run by Debian's python: the python3 first on PATH
    may be another interpreter without it."""
    plotter = os.path.join(HERE, script)
    if not os.path.exists("/usr/bin/python3"):
        print("plot: skipped (no /usr/bin/python3)")
        return
    done = subprocess.run(["/usr/bin/python3", plotter, plot], input=json.dumps(rows).encode(),
                          capture_output=True, timeout=TIMEOUT)
    print("plot: %s" % plot if done.returncode == 0 else
          "plot: skipped (%s)" % done.stderr.decode().strip().splitlines()[-1:])


def microbenchmark(build):
    program = os.path.join(build, "bench", "ratewire_meter_bench")
    if not os.path.exists(program):
        print("== Meter: skipped (no Google Benchmark in this build)\n")
        return
    pin = ["taskset", "-c", BENCH_CPU] if BENCH_CPU else []
    report = json.loads(subprocess.run(pin + [program, "--benchmark_format=json",
                                        "--benchmark_min_time=0.2", "--benchmark_repetitions=9",
                                        "--benchmark_enable_random_interleaving=true",
                                        "--benchmark_report_aggregates_only=true"],
                                       capture_output=True, check=True, timeout=TIMEOUT).stdout)
    ns = {b["run_name"]: b["cpu_time"] for b in report["benchmarks"] if b["aggregate_name"] == "median"}
    print("== Meter, ns per call (median of 9, interleaved)")
    print("tick read          %6.2f  (CLOCK_MONOTONIC_COARSE; CLOCK_MONOTONIC: %.2f)" %
          (ns["tick_read"], ns["clock_monotonic_read"]))
    print("meter_add, silent  %6.2f  (%.2f beyond the tick read)\n" %
          (ns["meter_add_silent"], ns["meter_add_silent"] - ns["tick_read"]))


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def memory(build, small, large, clients):
    program = os.path.join(build, "ratewire")
    probe = os.path.join(build, "bench", "ratewire_peak_rss")
    print("== Memory: peak resident size, kB")
    port = free_port()
    server = Process([program, "-s", "-p%d" % port])
    try:
        server.wait_output("Waiting for new connection...")
        for mib in (small, large):
            client = Process([probe, program, "-m%d" % mib, "-p%d" % port, "127.0.0.1"])
            client.finish()
            peak = re.search(rb"peak_rss_kb (\d+)", client.output).group(1)
            print("client -m%-6d             %6d" % (mib, int(peak)))
    finally:
        server.kill()
    port = free_port()
    server = Process([program, "-s", "-p%d" % port])
    try:
        server.wait_output("Waiting for new connection...")
        served = 0
        for count in (1, clients):
            while served < count:
                socket.create_connection(("127.0.0.1", port)).close()
                served += 1
                # The listen queue holds one: wait for the server before the next.
                server.wait_output("Waiting for new connection...", served + 1)
            print("server after %-5d clients  %6d" % (served, peak_kb(server.popen.pid)))
    finally:
        server.kill()
    print()


def shell(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_shaped_link(receiver, sender, tag, both_sides=False):
    """Two namespaces joined by a veth pair, the sender's side shaped to
    100 Mbit/s (with both_sides, the receiver's too)."""
    shell("ip", "netns", "add", receiver)
    shell("ip", "netns", "add", sender)
    shell("ip", "link", "add", "rwrx" + tag, "netns", receiver, "type", "veth",
          "peer", "name", "rwtx" + tag, "netns", sender)
    for netns, device, address in ((receiver, "rwrx" + tag, "192.0.2.1/24"),
                                   (sender, "rwtx" + tag, "192.0.2.2/24")):
        shell("ip", "-n", netns, "addr", "add", address, "dev", device)
        shell("ip", "-n", netns, "link", "set", "lo", "up")
        shell("ip", "-n", netns, "link", "set", device, "up")
    # One segment a packet, so that the shaper counts every header.
    for netns, device in ((sender, "rwtx" + tag), (receiver, "rwrx" + tag))[:2 if both_sides else 1]:
        shell("ip", "-n", netns, "link", "set", device, "gso_max_segs", "1")
        shell("tc", "-n", netns, "qdisc", "add", "dev", device, "root", "tbf",
              "rate", "100mbit", "burst", "16kb", "latency", "100ms")


@contextlib.contextmanager
def shaped_link(title, tag, both_sides=False):
    """The two namespaces of make_shaped_link, and the processes started in
    them, all removed on every way out. Yields (receiver, sender, processes),
    or None, with the reason printed, where they cannot be made."""
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("tc"):
        print("== %s: skipped (needs root, ip and tc)\n" % title)
        yield None
        return
    receiver, sender = "rw-rx-" + tag, "rw-tx-" + tag
    processes = []
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        try:
            make_shaped_link(receiver, sender, tag, both_sides)
        except subprocess.CalledProcessError as failure:
            print("== %s: skipped (%s failed: %s)\n" % (
                title, " ".join(failure.cmd[:4]), failure.stderr.decode().strip()))
            yield None
            return
        yield receiver, sender, processes
    finally:
        for process in processes:
            process.kill()
        for netns in (receiver, sender):
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL)
        signal.signal(signal.SIGTERM, previous)


def average_of(output):
    return float(re.search(r"\nAvrg CPS +([\d.]+)", output).group(1))


def deviation(cps):
    return (cps - GOODPUT) / GOODPUT * 100


def print_both_ends(rows):
    """rows: (MiB, client output, server output)."""
    print("%-8s %12s %9s %12s %9s %9s" % ("run", "client", "vs link", "server", "vs link",
                                           "c vs s"))
    for run_mib, client_output, server_output in rows:
        client_average, server_average = average_of(client_output), average_of(server_output)
        print("-m%-6d %12.0f %+8.2f%% %12.0f %+8.2f%% %+8.2f%%" % (
            run_mib, client_average, deviation(client_average), server_average,
            deviation(server_average), (client_average - server_average) / server_average * 100))
    print()


def accuracy(build, mib, client_mibs):
    """The server's figures over a whole run of mib MiB, then the client's
    average against the server's for runs of each of client_mibs."""
    program = os.path.abspath(os.path.join(build, "ratewire"))
    pairs = []
    with shaped_link("Accuracy", str(os.getpid())) as link:
        if link is None:
            return
        receiver, sender, processes = link
        server = Process([program, "-s"], netns=receiver)
        processes.append(server)
        server.wait_output("Waiting for new connection...")
        seen = len(server.output)
        for count, run_mib in enumerate([mib] + client_mibs, 1):
            client = Process([program, "-m%d" % run_mib, "192.0.2.1"], netns=sender)
            processes.append(client)
            client.finish()
            server.wait_output("Waiting for new connection...", count + 1)
            pairs.append((run_mib, client.output.decode(), server.output[seen:].decode()))
            seen = len(server.output)
    output = pairs[0][2]
    progress = [float(cps) for cps in re.findall(r"\r---> CPS +([\d.]+)", output)]
    average = average_of(output)
    print("== Accuracy: %d MiB over veth shaped to 100 Mbit/s (goodput %.0f bytes/s)"
          % (mib, GOODPUT))
    print("server Avrg          %12.0f  %+6.2f%%" % (average, deviation(average)))
    for number, cps in enumerate(progress, 1):
        print("progress line %-3d    %12.0f  %+6.2f%%" % (number, cps, deviation(cps)))
    if len(progress) > 1:
        print("worst after the first: %+.2f%%" % max((deviation(c) for c in progress[1:]), key=abs))
    print("\nclient against server, Avrg bytes/s")
    print_both_ends(pairs[1:])


def accuracy_reverse(build, mibs):
    """-R on the shaped link: the server, on the shaped side, sends each of
    mibs MiB; both ends' averages against the link and each other."""
    program = os.path.abspath(os.path.join(build, "ratewire"))
    rows = []
    with shaped_link("Accuracy in reverse", "r%d" % (os.getpid() % 100000)) as link:
        if link is None:
            return
        receiver, sender, processes = link
        for mib in mibs:
            server = Process([program, "-s", "-R", "-m%d" % mib], netns=sender)
            processes.append(server)
            server.wait_output("Waiting for new connection...")
            client = Process([program, "-R", "192.0.2.2"], netns=receiver)
            processes.append(client)
            client.finish()
            server.wait_output("Waiting for new connection...", 2)
            rows.append((mib, client.output.decode(), server.output.decode()))
            server.kill()
    print("== Accuracy in reverse: -R over veth shaped to 100 Mbit/s, the server sending")
    print_both_ends(rows)


def accuracy_both_ways(build, mibs):
    """-d on a link shaped to 100 Mbit/s each way: each direction's average at
    both ends against the link. The other way's ACKs share each direction's
    link, so its goodput is somewhat below a one-way link's."""
    program = os.path.abspath(os.path.join(build, "ratewire"))
    rows = []
    with shaped_link("Accuracy both ways", "d%d" % (os.getpid() % 100000), True) as link:
        if link is None:
            return
        receiver, sender, processes = link
        for mib in mibs:
            server = Process([program, "-s"], netns=receiver)
            processes.append(server)
            server.wait_output("Waiting for new connection...")
            client = Process([program, "-d", "-m%d" % mib, "192.0.2.1"], netns=sender)
            processes.append(client)
            client.finish()
            server.wait_output("Waiting for new connection...", 2)
            rows.append((mib, client.output.decode(), server.output.decode()))
            server.kill()
    print("== Accuracy both ways: -d over veth shaped to 100 Mbit/s each way")
    print("%-8s %-8s %12s %9s %12s %9s" % ("run", "way", "client", "vs link", "server",
                                           "vs link"))
    for mib, client_output, server_output in rows:
        # Each end's blocks, the sent one first.
        client_sent, client_received = [float(a) for a in
                                        re.findall(r"\nAvrg CPS +([\d.]+)", client_output)]
        server_sent, server_received = [float(a) for a in
                                        re.findall(r"\nAvrg CPS +([\d.]+)", server_output)]
        for way, at_client, at_server in (("--->", client_sent, server_received),
                                          ("<---", client_received, server_sent)):
            print("-m%-6d %-8s %12.0f %+8.2f%% %12.0f %+8.2f%%" % (
                mib, way, at_client, deviation(at_client), at_server, deviation(at_server)))
    print()


def json_client_run(build, arguments, server_arguments=()):
    """A JSON client run against a server of four on loopback: its records."""
    program = os.path.join(build, "ratewire")
    port = free_port()
    server = Process([program, "-s", "-N4", "-p%d" % port] + list(server_arguments),
                     cpu=SERVER_CPU)
    try:
        server.wait_output("Waiting for new connection...")
        client = Process([program, "-json", "-p%d" % port, "127.0.0.1"] + list(arguments),
                         cpu=CLIENT_CPU)
        client.finish()
        return [json.loads(line) for line in client.output.decode().splitlines()]
    finally:
        server.kill()


def pacing_and_intervals(build, seconds, rates):
    """-b on loopback, a link far faster than each rate: each connection's
    average against the rate; then -i0.5: how far apart the intervals are."""
    print("== Pacing (-b): each connection's average against the rate, %d s, 128 KiB pieces"
          % seconds)
    print("%-14s %14s %9s" % ("run", "bits/s", "vs rate"))
    for rate, streams in rates:
        rate_bits = float(rate[:-1]) * {"m": 1e6, "g": 1e9}[rate[-1]]
        lines = json_client_run(build, ["-b" + rate, "-N%d" % streams, "-t%d" % seconds,
                                        "-l128K"])
        for line in lines:
            if line["event"] == "summary" and (line["connection"] is not None or streams == 1):
                bits = line["average_bytes_per_second"] * 8
                print("%-14s %14.0f %+8.2f%%" % ("-b%s -N%d #%s" % (rate, streams,
                                                                   line["connection"]),
                                                  bits, (bits - rate_bits) / rate_bits * 100))
    print()
    print("== Report interval -i0.5: the intervals' spacing over %d s (ms)" % seconds)
    print("%-6s %8s %8s %8s %8s" % ("run", "count", "min", "median", "max"))
    for streams in (1, 4):
        lines = json_client_run(build, ["-i0.5", "-N%d" % streams, "-t%d" % seconds, "-l128K"])
        spacing = [line["interval_ms"] for line in lines if line["event"] == "interval" and
                   (line["connection"] is None or streams == 1)]
        print("-N%-4d %8d %8d %8.1f %8d" % (streams, len(spacing), min(spacing),
                                            statistics.median(spacing), max(spacing)))
    print()


# Rates a UDP search tries, in Mbit/s, upwards until the loss reaches 1%.
UDP_RATES = [500, 1000, 1500, 2000, 2500, 3000, 4000, 5000, 6000, 8000, 10000, 12000, 16000]


def udp_ratewire(build, rate_mbit, seconds):
    """(received Mbit/s, lost %) of one -u run at the rate, 1400-byte datagrams."""
    lines = json_client_run(build, ["-u", "-b%dm" % rate_mbit, "-t%d" % seconds, "-l1400"])
    theirs = [line for line in lines if line["event"] == "peer_summary"][0]
    return (theirs["average_bytes_per_second"] * 8 / 1e6,
            100.0 * theirs["lost"] / max(theirs["expected"], 1))


def udp_iperf3(build, rate_mbit, seconds):
    port = free_port()
    server = Process(["iperf3", "-s", "-1", "-p%d" % port], cpu=SERVER_CPU)
    try:
        wait_listening(port)
        client = Process(["iperf3", "-c", "127.0.0.1", "-p%d" % port, "-u", "-b%dM" % rate_mbit,
                          "-l1400", "-t%d" % seconds, "-J"], cpu=CLIENT_CPU)
        client.finish()
        end = json.loads(client.output.decode())["end"]["sum"]
        return end["bits_per_second"] * (1 - end["lost_percent"] / 100) / 1e6, end["lost_percent"]
    finally:
        server.kill()


def udp_iperf2(build, rate_mbit, seconds):
    port = free_port()
    server = Process(["iperf", "-s", "-u", "-p%d" % port], cpu=SERVER_CPU)
    try:
        time.sleep(0.3)
        client = Process(["iperf", "-c", "127.0.0.1", "-u", "-p%d" % port, "-b%dM" % rate_mbit,
                          "-l1400", "-t%d" % seconds], cpu=CLIENT_CPU)
        client.finish()
        report = re.search(r"Server Report:\n.*\n.*?([\d.]+) ([MG])bits/sec .*?(\d+)/(\d+) ",
                           client.output.decode())
        rate = float(report.group(1)) * (1000 if report.group(2) == "G" else 1)
        return rate, 100.0 * int(report.group(3)) / max(int(report.group(4)), 1)
    finally:
        server.kill()


def udp_highest_clean_rate(build, seconds, runner, rates):
    """The highest received rate whose loss stays under 1%, searching upwards."""
    best = 0.0
    for rate in rates:
        try:
            received, lost = runner(build, rate, seconds)
        except (RuntimeError, AttributeError, IndexError, KeyError, ValueError):
            break
        if lost >= 1.0:
            break
        best = max(best, received)
        if received < 0.9 * rate:
            break
    return best


def udp_rates(build, seconds, rates):
    """-u on loopback, ends pinned, 1400-byte datagrams: the highest rate with
    under 1% lost against iperf3 and iperf 2 searched alike; then how close
    -b 100 Mbit/s and 1 Gbit/s come, and what they lose."""
    print("== UDP: the highest rate with under 1%% lost, 1400-byte datagrams, %d s a step"
          % seconds)
    tools = [("ratewire -u", udp_ratewire)]
    for name, runner, command in (("iperf3 -u", udp_iperf3, "iperf3"),
                                  ("iperf 2 -u", udp_iperf2, "iperf")):
        if shutil.which(command):
            tools.append((name, runner))
    found = {}
    for name, runner in tools:
        found[name] = udp_highest_clean_rate(build, seconds, runner, rates)
        print("%-12s %10.0f Mbit/s" % (name, found[name]))
    if found.get("iperf3 -u"):
        print("ratewire against iperf3: %.2f times" % (found["ratewire -u"] / found["iperf3 -u"]))
    for rate in (100, 1000):
        received, lost = udp_ratewire(build, rate, seconds)
        print("-b%dm: %.2f Mbit/s received (%+.2f%%), %.3f%% lost"
              % (rate, received, (received - rate) / rate * 100, lost))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--mib", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="a few MiB, one run each")
    parser.add_argument("--plot", default=os.path.join(HERE, "..", "docs", "piece_sizes.png"),
                        help="where the piece-size plot goes")
    parser.add_argument("--streams-plot", default=os.path.join(HERE, "..", "docs", "streams.png"),
                        help="where the parallel-streams plot goes")
    parser.add_argument("--zero-copy-pairs", type=int, default=9,
                        help="pairs of runs a size in -Z against iperf3 -Z")
    parser.add_argument("--only", choices=["zero-copy"],
                        help="only this part: zero-copy is -Z against iperf3 -Z")
    options = parser.parse_args()
    # 128 KiB pieces move about five times as fast: five times the data
    # keeps each run long enough to time. The sweep runs about half as often.
    large_mib, sweep_mib, sweep_runs = 5 * options.mib, 2 * options.mib, options.runs // 2 + 1
    if options.smoke:
        options.mib, options.runs, large_mib, sweep_mib, sweep_runs = 5, 1, 50, 16, 1
        options.plot = os.path.join(options.build, "piece_sizes_smoke.png")
        options.streams_plot = os.path.join(options.build, "streams_smoke.png")
    zero_copy_mibs = [50] if options.smoke else [4000, 16000]
    if options.smoke:
        options.zero_copy_pairs = 1
    if options.only == "zero-copy":
        zero_copy_against_iperf3(options.build, zero_copy_mibs, options.zero_copy_pairs)
        return
    small_pieces(options.build, options.mib, options.runs)
    large_pieces(options.build, large_mib, options.runs)
    reverse_direction(options.build, large_mib, options.runs)
    zero_copy_against_iperf3(options.build, zero_copy_mibs, options.zero_copy_pairs)
    both_ways(options.build, 1 if options.smoke else 5, options.runs)
    parallel_streams(options.build, 2 * options.mib, options.runs, options.streams_plot)
    sweep(options.build, sweep_mib, sweep_runs, options.plot)
    microbenchmark(options.build)
    pacing_and_intervals(options.build, 2 if options.smoke else 10,
                         [("200m", 1), ("1g", 1), ("500m", 4)])
    udp_rates(options.build, 1 if options.smoke else 5, UDP_RATES[:2] if options.smoke
              else UDP_RATES)
    if options.smoke:
        memory(options.build, 10, 20, 10)
        many_clients(options.build, 16, 8, 24)
        accuracy(options.build, 2, [1])
        accuracy_reverse(options.build, [1])
        accuracy_both_ways(options.build, [1])
    else:
        memory(options.build, 10, 10000, 1000)
        many_clients(options.build, 1000, 64, 256)
        accuracy(options.build, 100, [1, 10, 100])
        accuracy_reverse(options.build, [10, 100])
        accuracy_both_ways(options.build, [10, 100])


if __name__ == "__main__":
    main()

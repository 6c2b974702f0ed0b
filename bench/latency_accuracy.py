#!/usr/bin/env python3
"""How close -L comes to the tools that measure round trips alone: through a
100 Mbit/s token bucket on a router namespace, its queue deep (latency
100ms) or shallow (5ms), the load's congestion control cubic.

    bench/latency_accuracy.py [--build DIR] [--seconds N]

Idle: Ratewire's idle median beside ping's (20 pings, 10 ms apart) before the
load. Under load: over the same seconds, the median of Ratewire's interval
medians beside the median round trip irtt measures at 10 ms intervals
through the same queue, and Ratewire's RPM. Root only (network namespaces),
with ping and irtt (Debian: iputils-ping, irtt); the namespaces are removed
on every way out.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def in_namespace(name, command, **options):
    return subprocess.run(["ip", "netns", "exec", name] + command, capture_output=True,
                          text=True, **options)


def ping_median(client, address):
    # Its summary gives no median: each reply's time, then.
    done = in_namespace(client, ["ping", "-c", "20", "-i", "0.01", address])
    times = [float(t) for t in re.findall(r"time=([\d.]+) ms", done.stdout)]
    return statistics.median(times)


def measure(program, names, address, queue, seconds):
    import harness
    client, router, server = names
    subprocess.run(["tc", "-n", router, "qdisc", "replace", "dev", "b1b", "root", "tbf", "rate",
                    "100mbit", "burst", "16kb", "latency", queue], check=True)
    ratewire_server = subprocess.Popen(["ip", "netns", "exec", server, program, "-s", "-Ccubic"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    irtt_server = subprocess.Popen(["ip", "netns", "exec", server, "irtt", "server"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        ping_idle = ping_median(client, address)
        run = subprocess.Popen(["ip", "netns", "exec", client, program, "-L", "-j", "-Ccubic",
                                "-t%d" % seconds, address], stdout=subprocess.PIPE, text=True)
        # irtt over the middle of the run, once the queue has filled.
        time.sleep(3)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "irtt.json")
            in_namespace(client, ["irtt", "client", "-q", "-i", "10ms",
                                  "-d", "%ds" % (seconds - 5), "-o", path, address])
            with open(path) as written:
                irtt_json = written.read()
        stdout, _ = run.communicate(timeout=seconds + 30)
        records = [json.loads(line) for line in stdout.splitlines()]
        # Ratewire's intervals over irtt's seconds.
        medians = [r["rtt_probe_ms"]["p50"] for r in records
                   if r["event"] == "interval" and 4000 <= r["elapsed_ms"] <= (seconds - 1) * 1000
                   and r["rtt_probe_ms"]["p50"] is not None]
        latency = records[-1]
        irtt_rtts = [t["delay"]["rtt"] / 1e6 for t in json.loads(irtt_json)["round_trips"]
                     if t.get("lost") == "false"]
        return {"queue": queue, "ping_idle_ms": ping_idle, "idle_ms": latency["idle_p50_ms"],
                "loaded_ms": statistics.median(medians),
                "irtt_ms": statistics.median(irtt_rtts), "rpm": latency["rpm"],
                "load_rtt_ms": latency["load_rtt_p50_ms"], "lost": latency["lost"],
                "probes": latency["probes"]}
    finally:
        for process in (ratewire_server, irtt_server):
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=int, default=15)
    options = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("irtt") or not shutil.which("ping"):
        sys.exit("latency_accuracy: needs root, irtt and ping")
    os.environ.setdefault("RATEWIRE", os.path.join(options.build, "ratewire"))
    import harness

    class Namespaces(unittest.TestCase):
        pass
    names = harness.make_routed_namespaces(Namespaces, "b", "100mbit", queue="100ms")
    try:
        for queue in ("100ms", "5ms"):
            figures = measure(os.environ["RATEWIRE"], names, harness.ROUTED_SERVER_ADDRESS, queue,
                              options.seconds)
            print(json.dumps(figures))
            loaded, irtt = figures["loaded_ms"], figures["irtt_ms"]
            print("  queue %s: idle %.3f ms (ping %.3f, off by %.3f); under load %.2f ms "
                  "(irtt %.2f, off by %.1f%%); %d RPM" %
                  (queue, figures["idle_ms"], figures["ping_idle_ms"],
                   figures["idle_ms"] - figures["ping_idle_ms"], loaded, irtt,
                   (loaded - irtt) / irtt * 100, figures["rpm"]))
    finally:
        Namespaces.doClassCleanups()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How evenly parallel streams share a shaped link: Ratewire's -N against
iperf3's -P, under each congestion control asked for.

    bench/fairness.py [--build DIR] [--streams N] [--seconds S] [--runs R]
                      [--cc bbr,cubic] [--target 0.65]

Makes a client, a router and a server namespace of its own (root only),
the router's link to the server a 100 Mbit/s token bucket with a queue of
5 ms, and runs each tool R times under each congestion control, asked of
each socket with -C (a namespace may set only those the system allows
everyone). A run's figure is its least
stream's rate over the mean of its streams' rates, as the receiving end
counts them; the line says each stream's Mbit/s too. Exits 1 when a
Ratewire run's figure falls below the target.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_ADDRESS = "198.51.100.2"


def shell(*command):
    subprocess.run(command, check=True)


def make_namespaces(tag):
    names = tuple("rwf%s-%s" % (role, tag) for role in "crs")
    client, router, server = names
    for name in names:
        shell("ip", "netns", "add", name)
        shell("ip", "-n", name, "link", "set", "lo", "up")
    for near, far, device, near_address, far_address in (
            (client, router, "f0", "192.0.2.2/24", "192.0.2.1/24"),
            (server, router, "f1", SERVER_ADDRESS + "/24", "198.51.100.1/24")):
        shell("ip", "link", "add", device + "a", "netns", near, "type", "veth",
              "peer", "name", device + "b", "netns", far)
        shell("ip", "-n", near, "addr", "add", near_address, "dev", device + "a")
        shell("ip", "-n", far, "addr", "add", far_address, "dev", device + "b")
        shell("ip", "-n", near, "link", "set", device + "a", "up")
        shell("ip", "-n", far, "link", "set", device + "b", "up")
        shell("ip", "-n", near, "route", "add", "default", "via", far_address.split("/")[0])
    shell("ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
    shell("tc", "-n", router, "qdisc", "add", "dev", "f1b", "root", "tbf",
          "rate", "100mbit", "burst", "16kb", "latency", "5ms")
    return names


def remove_namespaces(names):
    for name in names:
        subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


def in_netns(netns, command):
    return ["ip", "netns", "exec", netns] + command


def wait_listening(netns, port, deadline=10):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        probe = subprocess.run(in_netns(netns, ["ss", "-Hltn", "sport = :%d" % port]),
                               capture_output=True, text=True)
        if probe.stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def ratewire_rates(build, names, streams, seconds, congestion, port):
    client, _, server = names
    program = os.path.join(build, "ratewire")
    served = subprocess.Popen(in_netns(server, [program, "-s", "-json", "-N%d" % streams,
                                                "-l128K", "-p%d" % port]),
                              stdout=subprocess.PIPE, text=True)
    try:
        wait_listening(server, port)
        done = subprocess.run(in_netns(client, [program, "-json", "-N%d" % streams,
                                                "-t%d" % seconds, "-l128K", "-p%d" % port,
                                                "-C" + congestion, SERVER_ADDRESS]),
                              capture_output=True, text=True, timeout=seconds + 30)
        if done.returncode != 0:
            raise RuntimeError("ratewire ended %d: %s" % (done.returncode, done.stdout[-300:]))
        rates = []
        while len(rates) < streams:
            line = json.loads(served.stdout.readline())
            if line.get("event") == "summary":
                rates.append(line["bytes"] * 8 / line["elapsed_ms"] / 1e3)
        return rates
    finally:
        served.kill()
        served.wait()


def iperf3_rates(names, streams, seconds, congestion, port):
    client, _, server = names
    served = subprocess.Popen(in_netns(server, ["iperf3", "-s", "-1", "-p%d" % port]),
                              stdout=subprocess.DEVNULL)
    try:
        wait_listening(server, port)
        done = subprocess.run(in_netns(client, ["iperf3", "-J", "-c", SERVER_ADDRESS,
                                                "-p%d" % port, "-P%d" % streams,
                                                "-t%d" % seconds, "-l128K",
                                                "-C", congestion]),
                              capture_output=True, text=True, timeout=seconds + 30, check=True)
        return [stream["receiver"]["bits_per_second"] / 1e6
                for stream in json.loads(done.stdout)["end"]["streams"]]
    finally:
        served.kill()
        served.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fairness(rates):
    return min(rates) / (sum(rates) / len(rates))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=6)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cc", default="bbr,cubic")
    parser.add_argument("--target", type=float, default=0.65)
    parser.add_argument("--no-iperf3", action="store_true")
    options = parser.parse_args()
    names = make_namespaces(str(os.getpid()))
    below = False
    try:
        for congestion in options.cc.split(","):
            tools = [("ratewire", lambda port: ratewire_rates(
                options.build, names, options.streams, options.seconds, congestion, port))]
            if not options.no_iperf3:
                tools.append(("iperf3", lambda port: iperf3_rates(
                    names, options.streams, options.seconds, congestion, port)))
            for tool, measure in tools:
                figures = []
                for _ in range(options.runs):
                    rates = measure(free_port())
                    figures.append(fairness(rates))
                    print("%-6s %-8s least/mean %.2f  (%s Mbit/s)" % (
                        congestion, tool, figures[-1], " ".join("%.1f" % r for r in rates)))
                    sys.stdout.flush()
                    if tool == "ratewire" and figures[-1] < options.target:
                        below = True
                print("%-6s %-8s worst %.2f, mean %.2f over %d runs" % (
                    congestion, tool, min(figures), sum(figures) / len(figures), len(figures)))
    finally:
        remove_namespaces(names)
    return 1 if below else 0


if __name__ == "__main__":
    sys.exit(main())

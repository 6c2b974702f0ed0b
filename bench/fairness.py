#!/usr/bin/env python3
"""How evenly parallel streams share a shaped link: Ratewire's -N against
iperf3's -P, under each congestion control asked for.

    bench/fairness.py [--build DIR] [--streams N] [--seconds S] [--runs R]
                      [--cc bbr,cubic] [--queues 50ms,10ms,5ms] [--target 0.65]

Makes a client, a router and a server namespace of its own (root only),
the router's link to the server a 100 Mbit/s token bucket, and for each
of its queues (a tc latency) runs each tool R times under each congestion
control, asked of each socket with -C (a namespace may set only those the
system allows everyone). A run's figure is its least stream's rate over
the mean of its streams' rates, as the receiving end counts them; the line
says each stream's Mbit/s too.

A queue shorter than the streams keep in flight drops segments, and how a
congestion control shares a link that drops is its own: bbr on a 5 ms queue
loses about a thirteenth of its segments here and leaves one stream or
another behind for a second or two, iperf3's as much as Ratewire's. So the
verdict sets the tool beside iperf3: each queue and congestion control
whose worst Ratewire run falls below the target is named; the bench exits 1
only where Ratewire's mean is also more than SPREAD below iperf3's (or
below the target at all, with --no-iperf3).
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
# How far apart two tools' mean figures fall over a few runs of the same
# link when neither shares it worse: about 0.1 here.
SPREAD = 0.1


def shell(*command):
    subprocess.run(command, check=True)


def make_namespaces(tag, queue):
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
          "rate", "100mbit", "burst", "16kb", "latency", queue)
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


def runs_of(measure, runs, label):
    figures = []
    for _ in range(runs):
        rates = measure(free_port())
        figures.append(fairness(rates))
        print("%s least/mean %.2f  (%s Mbit/s)" % (
            label, figures[-1], " ".join("%.1f" % r for r in rates)))
        sys.stdout.flush()
    mean = sum(figures) / len(figures)
    print("%s worst %.2f, mean %.2f over %d runs" % (label, min(figures), mean, len(figures)))
    return min(figures), mean


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=6)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cc", default="bbr,cubic")
    parser.add_argument("--queues", default="50ms,10ms,5ms")
    parser.add_argument("--target", type=float, default=0.65)
    parser.add_argument("--no-iperf3", action="store_true")
    options = parser.parse_args()
    failed = False
    for queue in options.queues.split(","):
        names = make_namespaces(str(os.getpid()), queue)
        try:
            for congestion in options.cc.split(","):
                label = "%-5s %-6s" % (queue, congestion)
                worst, mean = runs_of(lambda port: ratewire_rates(
                    options.build, names, options.streams, options.seconds, congestion, port),
                    options.runs, label + " ratewire")
                if options.no_iperf3:
                    their_mean = None
                else:
                    _, their_mean = runs_of(lambda port: iperf3_rates(
                        names, options.streams, options.seconds, congestion, port),
                        options.runs, label + " iperf3  ")
                if worst >= options.target:
                    verdict = "met"
                elif their_mean is not None and mean >= their_mean - SPREAD:
                    verdict = "below, as iperf3 shares it: the link's and the congestion control's"
                else:
                    verdict = "BELOW"
                    failed = True
                print("%s target %.2f: %s" % (label, options.target, verdict))
        finally:
            remove_namespaces(names)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

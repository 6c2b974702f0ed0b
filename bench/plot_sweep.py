"""Draws the piece-size sweep: throughput against piece size, Ratewire and
the floor. Reads the rows bench/run.py measured as JSON on standard input.

    /usr/bin/python3 bench/plot_sweep.py OUT.png < rows.json
"""
import json
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def label(piece):
    return "%d MiB" % (piece >> 20) if piece >= 1 << 20 else "%d KiB" % (piece >> 10)


def main():
    rows = json.load(sys.stdin)
    pieces = [row["piece"] for row in rows]
    figure, axes = plt.subplots(figsize=(7, 4.2), dpi=110)
    axes.plot(pieces, [row["floor"] for row in rows], "o--", color="grey",
              label="floor (bare send/recv loop)")
    axes.plot(pieces, [row["ratewire"] for row in rows], "o-", color="tab:blue",
              label="ratewire -l")
    axes.set_xscale("log", base=2)
    axes.set_xticks(pieces)
    axes.set_xticklabels([label(p) for p in pieces], rotation=30)
    axes.set_ylim(bottom=0)
    axes.set_xlabel("bytes per send and receive (both ends)")
    axes.set_ylabel("MiB/s on 127.0.0.1")
    axes.set_title("Throughput against piece size")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="lower right")
    figure.tight_layout()
    figure.savefig(sys.argv[1])


if __name__ == "__main__":
    main()

"""Draws the parallel-streams table: aggregate throughput against the number
of streams, each tool beside the floor. Reads what bench/run.py measured as
JSON on standard input: {"streams": [1, 2, ...], "tools": {name: [MiB/s...]}}.

    /usr/bin/python3 bench/plot_streams.py OUT.png < table.json
"""
import json
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    table = json.load(sys.stdin)
    streams = table["streams"]
    figure, axes = plt.subplots(figsize=(7, 4.2), dpi=110)
    for name, rates in table["tools"].items():
        style = "o--" if name.startswith("floor") else "o-"
        axes.plot(streams, rates, style, label=name, color="grey" if "floor" in name else None)
    axes.set_xscale("log", base=2)
    axes.set_xticks(streams)
    axes.set_xticklabels([str(n) for n in streams])
    axes.set_ylim(bottom=0)
    axes.set_xlabel("streams at once (128 KiB pieces)")
    axes.set_ylabel("aggregate MiB/s on 127.0.0.1")
    axes.set_title("Parallel streams")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper left", fontsize="small")
    figure.tight_layout()
    figure.savefig(sys.argv[1])


if __name__ == "__main__":
    main()

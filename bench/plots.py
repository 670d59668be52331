#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the benchmark figures people would rather look at than read, as SVG.

Usage: plots.py cipher CIPHER.json MASKED.json OUT.svg
       plots.py relay RELAY.csv OUT.svg
       plots.py loss LOSS.csv OUT.svg

cipher: 4 KiB throughput with 128-bit blocks, per operation and key length,
for each of our implementations beside libcrypto with and without its
AES-NI path (CIPHER.json and MASKED.json as bench/summary.py reads them).
relay: latency (p50, p99) and server CPU per 10,000 relayed packages
against the number of clients, one line per series of RELAY.csv, series of
retired designs in grey (columns
series, clients, packages_per_s, p50_ms, p99_ms, server_cpu_s_per_10k,
bots_cpu_s_per_10k; scripts/loadtest.sh prints its rows).
loss: p50, p99 and max latency, and the share of frames lost, against the
share of packets the link drops each way, one line per series of LOSS.csv
through the median of its runs at each rate, every run a point (the layout
scripts/netloss.sh writes with LOSS_CSV), and beside the losses the share a
frame loses crossing both hops when nothing resends it.
The SVG carries no date or random ids, so an unchanged figure leaves an
unchanged file.
"""

import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
matplotlib.rcParams["svg.hashsalt"] = "serverlib"
import matplotlib.pyplot as plt  # noqa: E402 (the backend is chosen first)

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summary import MB, Run, maybe  # noqa: E402

OPS = [("Encrypt_ECB", "ECB enc"), ("Decrypt_ECB", "ECB dec"), ("Encrypt_CBC", "CBC enc"),
       ("Decrypt_CBC", "CBC dec")]
KEYS = (128, 192, 256)


def save(fig, path):
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def cipher(cipher_json, masked_json, out):
    run, masked = Run(cipher_json, "cipher"), Run(masked_json, "masked")
    labels = [f"{what}\nAES-{key}" for _, what in OPS for key in KEYS]
    series = []
    for impl in ("vaes", "aesni", "vperm", "bitsliced", "table"):
        series.append((f"ours, {impl}", [maybe(run, f"AES_{op}/{impl}/key:{key}/block:128", "bytes_per_second")
                                         for op, _ in OPS for key in KEYS]))
    series.append(("libcrypto, AES-NI", [maybe(run, f"OpenSSL_{op}/key:{key}", "bytes_per_second")
                                         for op, _ in OPS for key in KEYS]))
    series.append(("libcrypto, AES-NI masked", [maybe(masked, f"OpenSSL_{op}/key:{key}", "bytes_per_second")
                                                for op, _ in OPS for key in KEYS]))
    series = [(name, values) for name, values in series if any(v is not None for v in values)]
    fig, ax = plt.subplots(figsize=(11, 4.5))
    width = 0.8 / len(series)
    for i, (name, values) in enumerate(series):
        xs = [x + (i - (len(series) - 1) / 2) * width for x in range(len(labels))]
        ax.bar(xs, [0 if v is None else v / MB for v in values], width, label=name)
    ax.set_xticks(range(len(labels)))
    ax.set_xticklabels(labels, fontsize=8)
    ax.set_yscale("log")
    ax.set_ylabel("MB/s (log scale)")
    ax.set_title("Cipher throughput, 4 KiB buffers, 128-bit blocks")
    ax.legend(fontsize=8, ncol=len(series), loc="upper center", bbox_to_anchor=(0.5, -0.15))
    ax.grid(axis="y", which="both", alpha=0.3)
    save(fig, out)


# Series of server designs no longer built, kept in the CSV for comparison:
# drawn grey and dotted, and named as retired, so that no reader takes them
# for today's figures.
RETIRED = ("thread per client",)
CURRENT_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown")
RETIRED_GREYS = ("0.35", "0.55", "0.72")


def relay_styles(names):
    """A label and line style per series: the current ones in colour, the retired in grey."""
    current = [n for n in names if not n.startswith(RETIRED)]
    retired = [n for n in names if n.startswith(RETIRED)]
    styles = {}
    for i, name in enumerate(current):
        styles[name] = dict(label=name, color=CURRENT_COLOURS[i % len(CURRENT_COLOURS)], linewidth=1.8)
    for i, name in enumerate(retired):
        styles[name] = dict(label=f"retired: {name}", color=RETIRED_GREYS[i % len(RETIRED_GREYS)],
                            linewidth=1.0, alpha=0.9)
    return current + retired, styles


def relay(relay_csv, out):
    with open(relay_csv, newline="") as f:
        rows = list(csv.DictReader(f))
    by_series = {}
    for row in rows:
        by_series.setdefault(row["series"], []).append(row)
    names, styles = relay_styles(list(by_series))
    fig, (latency, cpu) = plt.subplots(1, 2, figsize=(11, 5.6))
    handles = []
    for name in names:
        points = sorted(by_series[name], key=lambda r: int(r["clients"]))
        clients = [int(r["clients"]) for r in points]
        style = styles[name]
        retired = name.startswith(RETIRED)
        dash, p50_dash = (":", (0, (1, 3))) if retired else ("-", "--")
        line, = latency.plot(clients, [float(r["p99_ms"]) for r in points], marker="o", markersize=4,
                             linestyle=dash, **style)
        latency.plot(clients, [float(r["p50_ms"]) for r in points], marker=".", linestyle=p50_dash,
                     color=style["color"], linewidth=style["linewidth"] * 0.8)
        cpu.plot(clients, [float(r["server_cpu_s_per_10k"]) for r in points], marker="o", markersize=4,
                 linestyle=dash, **style)
        handles.append(line)
    latency.set_xscale("log")
    latency.set_yscale("log")
    latency.set_xlabel("clients")
    latency.set_ylabel("latency, ms (log scale)")
    latency.set_title("Relay latency: p99 (markers o), p50 (markers .)", fontsize=10)
    cpu.set_xscale("log")
    cpu.set_ylim(bottom=0)
    cpu.set_xlabel("clients")
    cpu.set_ylabel("server CPU s per 10,000 relayed")
    cpu.set_title("Relay server CPU", fontsize=10)
    for ax in (latency, cpu):
        ax.grid(which="both", alpha=0.3)
    # One legend for both panels, below them, where it covers nothing.
    fig.legend(handles=handles, loc="lower center", ncol=2, fontsize=8, frameon=False,
               title="in colour, solid: the relay as it is built now; grey, dotted: retired designs",
               title_fontsize=8)
    fig.tight_layout(rect=(0, 0.17, 1, 1))
    fig.savefig(out, format="svg", metadata={"Date": None})
    plt.close(fig)


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def loss(loss_csv, out):
    with open(loss_csv, newline="") as f:
        rows = list(csv.DictReader(f))
    by_series = {}
    for row in rows:
        by_series.setdefault(row["series"], []).append(row)
    fig, (latency, lost) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name, runs in by_series.items():
        rates = sorted({float(r["drop_percent"]) for r in runs})
        at = {rate: [r for r in runs if float(r["drop_percent"]) == rate] for rate in rates}
        for column, style in (("max_ms", "o"), ("p99_ms", "s"), ("p50_ms", ".")):
            line, = latency.plot(rates, [median([float(r[column]) for r in at[rate]]) for rate in rates],
                                 marker=style, label=f"{name}: {column[:-3]}")
            latency.scatter([float(r["drop_percent"]) for r in runs], [float(r[column]) for r in runs],
                            s=12, color=line.get_color(), alpha=0.5)
        lost.plot(rates, [median([100 * int(r["lost"]) / max(1, int(r["received"]) + int(r["lost"]))
                                  for r in at[rate]]) for rate in rates], marker="o", label=name)
    every = sorted({float(r["drop_percent"]) for r in rows})
    lost.plot(every, [100 * (1 - (1 - rate / 100) ** 2) for rate in every], linestyle=":", color="gray",
              label="a frame's share of the two hops' drops")
    latency.set_yscale("log")
    latency.set_xlabel("packets dropped each way, %")
    latency.set_ylabel("latency, ms (log scale)")
    latency.set_title("Relay latency across a lossy link")
    latency.legend(fontsize=7)
    lost.set_ylim(bottom=0)
    lost.set_xlabel("packets dropped each way, %")
    lost.set_ylabel("frames lost, %")
    lost.set_title("Frames that never arrived")
    lost.legend(fontsize=7)
    for ax in (latency, lost):
        ax.grid(which="both", alpha=0.3)
    save(fig, out)


def main(argv):
    if len(argv) == 5 and argv[1] == "cipher":
        cipher(argv[2], argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "relay":
        relay(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "loss":
        loss(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark suite's JSON output into the table of ratios.

Usage: summary.py MAIN.json CIPHER.json MASKED.json [--markdown FILE]
                  [--build DIR] [--repetitions N]
                  [--misses FILE] [--again ROLE=JSON]...

MAIN.json is the suite but the cipher; CIPHER.json the cipher figures, each
of our implementations and libcrypto on its default (AES-NI) path;
MASKED.json holds our vperm, bitsliced and table code with 128-bit blocks and
libcrypto's ECB, CBC and key setup again, from a process whose OPENSSL_ia32cap masks
AES-NI. Every ratio is taken between figures of one
process, so drift between the two runs does not enter a ratio. With
repetitions the median is used.

A target missed once may be noise on a busy machine, so it is measured
again before it counts: --misses writes, per role (main, cipher, masked),
a benchmark filter for the figures of every missed target; the caller runs
those again and passes each result with --again ROLE=JSON. Those figures
then replace the first ones, and a target is reported missed only when it
missed both times.

With --markdown the generated blocks of FILE (between their BEGIN and END
markers) are replaced and the prose around them kept: the summary at the
top and the full tables of the latest run.
Exits 1 when a figure is missing or a benchmark reported an error; a
missed target is reported, not an error.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import subprocess
import sys

MB = 1e6  # decimal megabytes, as throughput is usually quoted


class Run:
    """The figures of one JSON file, by benchmark name without the
    /iterations:N and /real_time decorations. `role` names the process that
    wrote it, so a figure can be measured again by the same command."""

    def __init__(self, path, role):
        self.role = role
        self.context = {}
        self.entries = {}
        self.errors = []
        self.read(path)

    def read(self, path):
        """Adds the figures of `path`; they replace earlier ones of the same name."""
        with open(path) as f:
            data = json.load(f)
        self.context = self.context or data.get("context", {})
        fresh = {}
        for entry in data.get("benchmarks", []):
            if entry.get("error_occurred"):
                self.errors.append(f"{entry['name']}: {entry.get('error_message', 'error')}")
                continue
            name = re.sub(r"/(iterations:\d+|real_time|manual_time)", "", entry["run_name"])
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    fresh[name] = entry
            else:
                fresh.setdefault(name, entry)
        self.entries.update(fresh)

    def get(self, name, field):
        entry = self.entries.get(name)
        if entry is None or field not in entry:
            raise KeyError(f"{name}: no {field}")
        return float(entry[field])

    def label(self, name):
        return self.entries.get(name, {}).get("label", "")


def verdict(value, target):
    return "met" if value >= target else "MISSED"


class Targets:
    """Every target of a run: the summary line it counts under, what it
    says, its figure and verdict, and the benchmarks of one process the
    figure comes from, so that a miss can be measured again."""

    def __init__(self):
        self.items = []

    def check(self, group, name, value, goal, run, benches, at_most=False):
        """Records `value` against `goal` (at least, or at most) and returns the verdict."""
        ok = "met" if (value <= goal if at_most else value >= goal) else "MISSED"
        self.items.append({"group": group, "name": name, "value": value, "verdict": ok,
                           "role": run.role, "benches": list(benches)})
        return ok

    def append(self, pair):
        """A (name, verdict) target with no figure to measure again."""
        name, ok = pair
        self.items.append({"group": name, "name": name, "value": None, "verdict": ok,
                           "role": None, "benches": []})

    def missed(self):
        return [t for t in self.items if t["verdict"] != "met"]


KEYS = (128, 192, 256)
IMPLS = ("vaes", "aesni", "table")


def mbs(run, name):
    return run.get(name, "bytes_per_second") / MB


def maybe(run, name, field):
    try:
        return run.get(name, field)
    except KeyError:
        return None


def fmt(value, pattern):
    return "n/a" if value is None else format(value, pattern)


def hardware(cipher):
    """The hardware implementations this run measured, fastest first."""
    return [i for i in IMPLS[:2] if f"AES_Encrypt_ECB/{i}/key:128/block:128" in cipher.entries]


def aes_rows(cipher, targets):
    """128-bit blocks, 4 KiB, each implementation against libcrypto's EVP with
    its AES-NI path (which has no 256-bit vector AES for ECB or CBC)."""
    goals = {"vaes": 1.8, "aesni": 0.95}
    ops = [("Encrypt_ECB", "ECB encrypt", ("vaes", "aesni")),
           ("Decrypt_ECB", "ECB decrypt", ("vaes", "aesni")),
           ("Encrypt_CBC", "CBC encrypt", ("aesni",)),
           ("Decrypt_CBC", "CBC decrypt", ("vaes", "aesni"))]
    rows = []
    for op, what, targeted in ops:
        for key in KEYS:
            theirs = mbs(cipher, f"OpenSSL_{op}/key:{key}")
            row = [f"{what}, AES-{key}"]
            ratios = []
            for impl in IMPLS:
                ours = maybe(cipher, f"AES_{op}/{impl}/key:{key}/block:128", "bytes_per_second")
                row.append(fmt(ours and ours / MB, ".0f"))
                if impl != "table":
                    ratio = ours / MB / theirs if ours else None
                    ratios.append(fmt(ratio, ".2f"))
                    if ratio is not None and impl in targeted:
                        targets.check(f"4 KiB, 128-bit blocks, {impl}: >= {goals[impl]} x libcrypto with AES-NI",
                                      f"{what} AES-{key}, {impl} >= {goals[impl]} x libcrypto", ratio,
                                      goals[impl], cipher,
                                      [f"AES_{op}/{impl}/key:{key}/block:128", f"OpenSSL_{op}/key:{key}"])
            row += [f"{theirs:.0f}"] + ratios
            row.append(", ".join(f"{i} >= {goals[i]}" for i in targeted))
            rows.append(row)
    return ["4 KiB, 128-bit block", "vaes MB/s", "aesni MB/s", "table MB/s", "libcrypto AES-NI MB/s",
            "vaes / libcrypto", "aesni / libcrypto", "target"], rows


def wide_rows(cipher, targets):
    goals = {"aesni": 6.0, "vaes": 12.0}
    rows = []
    for key, block in [(192, 192), (256, 256)]:
        for op, what in [("Encrypt_ECB", "ECB encrypt"), ("Decrypt_ECB", "ECB decrypt"),
                         ("Decrypt_CBC", "CBC decrypt")]:
            table = mbs(cipher, f"AES_{op}/table/key:{key}/block:{block}")
            row = [f"{what}, key {key}, block {block}", f"{table:.0f}"]
            ratios = []
            for impl in ("aesni", "vaes"):
                ours = maybe(cipher, f"AES_{op}/{impl}/key:{key}/block:{block}", "bytes_per_second")
                row.append(fmt(ours and ours / MB, ".0f"))
                ratio = ours / MB / table if ours else None
                ratios.append(fmt(ratio, ".1f"))
                if ratio is not None:
                    targets.check(f"4 KiB, wide blocks, {impl}: >= {goals[impl]:.0f} x our table code",
                                  f"{what} k{key}/b{block}, {impl} >= {goals[impl]:.0f} x table", ratio,
                                  goals[impl], cipher,
                                  [f"AES_{op}/table/key:{key}/block:{block}",
                                   f"AES_{op}/{impl}/key:{key}/block:{block}"])
            rows.append(row + ratios + ["aesni >= 6, vaes >= 12"])
    return ["4 KiB, wide blocks", "table MB/s", "aesni MB/s", "vaes MB/s", "aesni / table", "vaes / table",
            "target"], rows


# The constant-time code of CPUs without AES instructions: (name, title,
# the 128-bit goal per operation against libcrypto without AES-NI, None
# where there is none). The byte-shuffle code runs one block at a time as
# libcrypto's own fallback does, so CBC encryption has a goal there too.
FALLBACKS = [
    ("vperm", "Byte-shuffle code", {"Encrypt_ECB": 0.9, "Decrypt_ECB": 0.9, "Encrypt_CBC": 0.9, "Decrypt_CBC": 0.9}),
    ("bitsliced", "Bitsliced code", {"Encrypt_ECB": 0.5, "Decrypt_ECB": 0.5, "Encrypt_CBC": None, "Decrypt_CBC": 0.5}),
]


def fallback_rows(cipher, masked, targets, impl, title, goals):
    """One implementation for CPUs without AES instructions (vperm where
    SSSE3 is, bitsliced elsewhere): 128-bit blocks against libcrypto with
    its AES-NI path masked (one process), wide blocks and the voice frame
    against the round tables (one process). The round tables are shown
    beside it; no CPU runs them any more."""
    rows = []
    for op, what in [("Encrypt_ECB", "ECB encrypt"), ("Decrypt_ECB", "ECB decrypt"),
                     ("Encrypt_CBC", "CBC encrypt"), ("Decrypt_CBC", "CBC decrypt")]:
        goal = goals[op]
        for key in KEYS:
            ours_name = f"AES_{op}/{impl}/key:{key}/block:128"
            soft_name = f"OpenSSL_{op}/key:{key}"
            ours, soft = mbs(masked, ours_name), mbs(masked, soft_name)
            table = mbs(masked, f"AES_{op}/table/key:{key}/block:128")
            ratio = ours / soft
            if goal is None:
                target = "none: serial, one block per batch"
            else:
                ok = targets.check(f"4 KiB, 128-bit blocks, {impl}: >= {goal} x libcrypto without AES-NI",
                                   f"{impl} {what} AES-{key} >= {goal} x libcrypto without AES-NI", ratio, goal,
                                   masked, [ours_name, soft_name])
                target = f">= {goal}: {ok}"
            rows.append([f"{what}, AES-{key}", f"{ours:.0f}", f"{table:.0f}", f"{soft:.0f}", f"{ratio:.2f}",
                         target])
    for key, block in [(192, 192), (256, 256)]:
        for op, what in [("Encrypt_ECB", "ECB encrypt"), ("Decrypt_ECB", "ECB decrypt"),
                         ("Decrypt_CBC", "CBC decrypt")]:
            ours_name = f"AES_{op}/{impl}/key:{key}/block:{block}"
            table_name = f"AES_{op}/table/key:{key}/block:{block}"
            ours, table = mbs(cipher, ours_name), mbs(cipher, table_name)
            ok = targets.check(f"4 KiB, wide blocks, {impl}: >= 0.5 x our table code",
                               f"{impl} {what} k{key}/b{block} >= 0.5 x table", ours / table, 0.5,
                               cipher, [ours_name, table_name])
            rows.append([f"{what}, key {key}, block {block}", f"{ours:.0f}", f"{table:.0f}", "",
                         f"{ours / table:.2f} of table", f">= 0.5: {ok}"])
    for key in KEYS:
        ours_name = f"CryptHandle_RoundTrip160/{impl}/key:{key}"
        table_name = f"CryptHandle_RoundTrip160/table/key:{key}"
        ours = cipher.get(ours_name, "items_per_second")
        table = cipher.get(table_name, "items_per_second")
        ok = targets.check(f"160 B voice frame, {impl}: >= 0.5 x our table code",
                           f"{impl} voice frame AES-{key} >= 0.5 x table", ours / table, 0.5,
                           cipher, [ours_name, table_name])
        rows.append([f"160 B frame round trip, AES-{key}", f"{ours / 1e6:.3f} M/s", f"{table / 1e6:.3f} M/s", "",
                     f"{ours / table:.2f} of table", f">= 0.5: {ok}"])
    for op in ("StartEncryption", "StartDecryption"):
        for key in KEYS:
            ours_name, soft_name = f"AES_{op}/{impl}/key:{key}/block:128", f"OpenSSL_{op}/key:{key}"
            ours = 1e9 / masked.get(ours_name, "items_per_second")
            table = 1e9 / masked.get(f"AES_{op}/table/key:{key}/block:128", "items_per_second")
            soft = 1e9 / masked.get(soft_name, "items_per_second")
            ok = targets.check(f"key setup, {impl}: within 2 x libcrypto without AES-NI",
                               f"{impl} {op} AES-{key} within 2 x libcrypto without AES-NI", ours / soft, 2.0,
                               masked, [ours_name, soft_name], at_most=True)
            rows.append([f"{op}, AES-{key} (ns)", f"{ours:.0f}", f"{table:.0f}", f"{soft:.0f}", f"{ours / soft:.2f}",
                         f"<= 2: {ok}"])
    return [f"{title}, 4 KiB", f"{impl} MB/s", "table MB/s", "libcrypto no-AES-NI MB/s", "ratio",
            "target"], rows


def handle_rows(cipher, targets):
    rows = []
    best = hardware(cipher)
    for key in KEYS:
        theirs = cipher.get(f"OpenSSL_RoundTrip160/key:{key}", "items_per_second")
        row = [f"160 B frame, AES-{key}"]
        for impl in IMPLS:
            ours = maybe(cipher, f"CryptHandle_RoundTrip160/{impl}/key:{key}", "items_per_second")
            row.append(fmt(ours and ours / 1e6, ".2f"))
        row.append(f"{theirs / 1e6:.2f}")
        if best:
            ours_name = f"CryptHandle_RoundTrip160/{best[0]}/key:{key}"
            ratio = cipher.get(ours_name, "items_per_second") / theirs
            ok = targets.check(f"160 B voice frame through the handles, {best[0]}: >= 8 x libcrypto EVP",
                               f"voice frame AES-{key}, {best[0]} >= 8 x libcrypto per frame", ratio, 8.0,
                               cipher, [ours_name, f"OpenSSL_RoundTrip160/key:{key}"])
            row += [f"{best[0]}: {ratio:.1f}", f">= 8: {ok}"]
        rows.append(row)
    return ["crypt_aes_encrypt + crypt_aes_decrypt", "vaes M/s", "aesni M/s", "table M/s",
            "libcrypto EVP M/s", "ours / libcrypto", "target"], rows


def key_rows(cipher, targets):
    def ns(name):
        ips = maybe(cipher, name, "items_per_second")
        return ips and 1e9 / ips

    rows = []
    best = hardware(cipher)
    for op, what in [("StartEncryption", "StartEncryption"), ("StartDecryption", "StartDecryption")]:
        for key, block in [(128, 128), (192, 128), (256, 128), (192, 192), (256, 256)]:
            row = [f"{what}, key {key}, block {block}"]
            row += [fmt(ns(f"AES_{op}/{impl}/key:{key}/block:{block}"), ".0f") for impl in IMPLS]
            theirs = ns(f"OpenSSL_{op}/key:{key}") if block == 128 else None
            row.append(fmt(theirs, ".0f"))
            if theirs and best:
                ours_name = f"AES_{op}/{best[0]}/key:{key}/block:{block}"
                ratio = ns(ours_name) / theirs
                ok = targets.check(f"key setup, {best[0]}: within 2 x libcrypto",
                                   f"{what} AES-{key}, {best[0]} within 2 x libcrypto key setup", ratio, 2.0,
                                   cipher, [ours_name, f"OpenSSL_{op}/key:{key}"], at_most=True)
                row += [f"{ratio:.2f}", f"<= 2: {ok}"]
            else:
                row += ["", "no counterpart"]
            rows.append(row)
    return ["Key setup", "vaes ns", "aesni ns", "table ns", "libcrypto ns", "ours / libcrypto", "target"], rows


def timing_rows(cipher, targets):
    """Welch's |t| of crypt_aes_decrypt's time between padding classes, per
    implementation: above 4.5 the time tells them apart."""
    rows = []
    for impl in ("vaes", "aesni", "vperm", "bitsliced", "table"):
        name = f"CryptHandle_PaddingTiming/{impl}"
        if name not in cipher.entries:
            continue
        validity = cipher.get(name, "t_valid_invalid")
        pads = cipher.get(name, "t_pad1_pad16")
        goal = "<= 4.5" if impl != "table" else "none (table look-ups)"
        if impl != "table":
            for what, t in [("valid vs invalid padding", validity), ("pad 1 vs pad 16", pads)]:
                targets.check(f"decryption time by padding, {impl}: |t| <= 4.5",
                              f"decryption time, {what}, {impl} |t| <= 4.5", t, 4.5, cipher, [name], at_most=True)
        rows.append([impl, f"{validity:.2f}", f"{pads:.2f}", goal])
    return ["crypt_aes_decrypt, 176 B, 10^6 timings", "|t| valid vs invalid", "|t| pad 1 vs pad 16",
            "target"], rows


def processor_rows(main, targets):
    def figures(name):
        return main.get(name, "items_per_second"), main.get(name, "bytes_per_second")

    ours_f, ours_b = figures("Processor_Stream")
    naive_f, naive_b = figures("NaiveFramer_Stream")
    copy_f, copy_b = figures("Memcpy_Stream")
    floor_f, floor_b = figures("LockFloor_Stream")
    vs_naive = ours_b / naive_b
    vs_copy = ours_b / copy_b
    targets.check("package processor: >= 2 x the naive framer", "processor >= 2 x naive framer", vs_naive, 2.0,
                  main, ["Processor_Stream", "NaiveFramer_Stream"])
    targets.check("package processor: >= 0.5 x memcpy", "processor >= 0.5 x memcpy", vs_copy, 0.5,
                  main, ["Processor_Stream", "Memcpy_Stream"])
    rows = [
        ["package processor", f"{ours_f / 1e6:.2f} M", f"{ours_b / MB:.0f}", "", ""],
        ["naive framer (vector + deque of vectors)", f"{naive_f / 1e6:.2f} M", f"{naive_b / MB:.0f}",
         f"ours / naive = {vs_naive:.2f}", f">= 2: {verdict(vs_naive, 2.0)}"],
        ["memcpy of each chunk", f"{copy_f / 1e6:.2f} M", f"{copy_b / MB:.0f}",
         f"ours / memcpy = {vs_copy:.2f}", f">= 0.5: {verdict(vs_copy, 0.5)}"],
        ["lock floor: 2 mutex pairs per frame, no framing", f"{floor_f / 1e6:.2f} M", "",
         f"floor / naive = {floor_b / naive_b:.2f}, floor / memcpy = {floor_b / copy_b:.2f}", "bound"],
    ]
    return ["1M frames, 1400 B chunks, drained and freed", "frames/s", "MB/s", "ratio", "target"], rows


def pool_rows(main):
    ours = main.get("Pool_AllocateFree", "items_per_second")
    theirs = main.get("NewDelete_AllocateFree", "items_per_second")
    return ["Bursts of 64 frame-sized requests", "allocate+free pairs/s", "ratio"], [
        ["ppool_allocate + ppool_free", f"{ours / 1e6:.1f} M", f"ours / new-delete = {ours / theirs:.2f}"],
        ["new[] + delete[] of the same sizes", f"{theirs / 1e6:.1f} M", ""],
    ]


def threadpool_rows(main, targets):
    def latency(name):
        return main.get(name, "median_us"), main.get(name, "p99_us")

    rows = []
    for workers in (1, 4):
        tasks = main.get(f"ThreadPool_EmptyTasks/workers:{workers}", "items_per_second")
        rows.append([f"10,000-task bursts, {workers} worker(s)", f"{tasks / 1e6:.3f} M tasks/s", ""])
    for workers in (1, 4):
        p50, p99 = latency(f"ThreadPool_QueueToStart/workers:{workers}")
        rows.append([f"queue to start, back to back, {workers} worker(s)",
                     f"median {p50:.1f} us, p99 {p99:.1f} us", ""])
    for name, what, goal in [("ThreadPool_QueueAfterShortGap", "queue to start, 50 us after the last task", 15.0),
                             ("ThreadPool_QueueAfterIdle", "queue to start, after 10 ms idle", 56.0)]:
        p50, p99 = latency(name)
        ok = targets.check(f"thread pool, {what}: median <= {goal:.0f} us",
                           f"{what}: median <= {goal:.0f} us", p50, goal, main, [name], at_most=True)
        rows.append([what + ", 1 worker", f"median {p50:.1f} us, p99 {p99:.1f} us",
                     f"median <= {goal:.0f} us: {ok}"])
    idle = main.get("ThreadPool_IdleCpu/workers:4", "cpu_seconds_per_second")
    ok = targets.check("thread pool, 4 idle workers: < 0.01 CPU s per s",
                       "idle pool of 4 workers < 0.01 CPU s per s", idle, 0.01, main,
                       ["ThreadPool_IdleCpu/workers:4"], at_most=True)
    rows.append(["idle pool of 4 workers", f"{idle:.4f} CPU s per s", f"< 0.01: {ok}"])
    return ["Thread pool", "figure", "target"], rows


def text_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def markdown_table(header, rows):
    # A cell's own bars (|t|, say) would split it.
    line = lambda r: "| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |"
    return "\n".join([line(header), "|" + "---|" * len(header)] + [line(r) for r in rows])


def machine():
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        lscpu = ""
    field = lambda key: next((l.split(":", 1)[1].strip() for l in lscpu.splitlines()
                              if l.startswith(key + ":")), "?")
    flags = field("Flags").split()
    cipher = " ".join(f for f in ("aes", "avx2", "vaes") if f in flags) or "no AES instructions"
    return (f"{field('Model name')}, {field('CPU(s)')} CPUs ({field('Core(s) per socket')} cores per socket, "
            f"{field('Thread(s) per core')} thread(s) per core), {field('Hypervisor vendor')} guest, "
            f"cipher features: {cipher}; Linux {platform.release()}")


def compiler(build):
    for path in glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        with open(path) as f:
            text = f.read()
        cid = re.search(r'set\(CMAKE_CXX_COMPILER_ID "([^"]*)"\)', text)
        ver = re.search(r'set\(CMAKE_CXX_COMPILER_VERSION "([^"]*)"\)', text)
        if cid and ver:
            return f"{cid.group(1)} {ver.group(1)}"
    return "?"


# The generated blocks of BENCHMARKS.md, by their markers: the summary at
# the top and the full tables of the latest run further down.
SUMMARY = ("<!-- summary: written by bench/summary.py -->", "<!-- end of summary -->")
LATEST = ("<!-- latest run: written by bench/summary.py -->", "<!-- end of latest run -->")


def write_markdown(path, blocks):
    """Replaces each generated block of `path` ((begin, end) -> lines),
    keeping the prose around them; a block not found is appended."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    for (begin, end), lines in blocks.items():
        block = "\n".join([begin, ""] + lines + ["", end])
        start, stop = text.find(begin), text.find(end)
        if start >= 0 and stop > start:
            text = text[:start] + block + text[stop + len(end):]
        else:
            text = text + ("\n" if text else "") + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def build(runs):
    """Every table of the run and the targets they check."""
    main_run, cipher_run, masked_run = runs["main"], runs["cipher"], runs["masked"]
    targets = Targets()
    tables = [aes_rows(cipher_run, targets), wide_rows(cipher_run, targets), handle_rows(cipher_run, targets),
              key_rows(cipher_run, targets), timing_rows(cipher_run, targets),
              *[fallback_rows(cipher_run, masked_run, targets, *f) for f in FALLBACKS],
              processor_rows(main_run, targets), pool_rows(main_run), threadpool_rows(main_run, targets)]
    return tables, targets


def misses_filters(targets):
    """Per role, a benchmark filter for the figures of every missed target."""
    names = {}
    for t in targets.missed():
        if t["role"]:
            names.setdefault(t["role"], set()).update(t["benches"])
    return {role: "^(" + "|".join(sorted(n)) + ")(/|$)" for role, n in names.items()}


def figure(value):
    return "" if value is None else f"{value:.2f}"


def outcomes(first, final, again):
    """Each target's verdict as reported. A target met the first time keeps
    that measurement (a figure it shares with a missed one may have been
    measured again); a miss measured again takes the second one and says so."""
    later = {t["name"]: t for t in final.items}
    lines = []
    for t in first.items:
        retry = later.get(t["name"])
        if t["verdict"] == "met" or t["role"] not in again or retry is None:
            lines.append((t, t["verdict"]))
        elif retry["verdict"] == "met":
            lines.append((retry, f"met when measured again ({figure(t['value'])}, then {figure(retry['value'])})"))
        else:
            lines.append((retry, f"MISSED twice ({figure(t['value'])}, then {figure(retry['value'])})"))
    return lines


def summary_table(results):
    """One row per kind of target: the spread of this run's figures and how many missed."""
    groups = {}
    for t, text in results:
        groups.setdefault(t["group"], []).append((t, text))
    rows = []
    for group, items in groups.items():
        measured, _, goal = group.partition(": ")
        values = [t["value"] for t, _ in items if t["value"] is not None]
        spread = ""
        if values:
            low, high = min(values), max(values)
            spread = figure(low) if figure(low) == figure(high) else f"{figure(low)} to {figure(high)}"
        missed = sum(1 for t, _ in items if t["verdict"] != "met")
        again = sum(1 for _, text in items if "measured again" in text)
        result = f"{missed} of {len(items)} MISSED" if missed else f"{len(items)} of {len(items)} met"
        if again:
            result += f" ({again} on a second measurement)"
        rows.append([measured, goal, spread, result])
    return ["Measured", "Target", "This run", "Result"], rows


def load():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def closing_line(results, again):
    """How many targets missed, and how far to trust that on this machine."""
    missed = sum(1 for t, _ in results if t["verdict"] != "met")
    retried = ", each miss measured twice" if again else ""
    busy = load()
    machine_load = f" (load average {busy:.1f} on {os.cpu_count()} CPUs at the end of this run)" if busy is not None else ""
    return (f"{missed} of {len(results)} targets missed{retried}. Ratios drift from run to run on a loaded "
            f"machine{machine_load}: a miss near its target is noise until a quiet run repeats it.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("main_json")
    parser.add_argument("cipher_json")
    parser.add_argument("masked_json")
    parser.add_argument("--markdown")
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--misses", help="write ROLE FILTER lines for the missed targets' figures")
    parser.add_argument("--again", action="append", default=[], metavar="ROLE=JSON",
                        help="figures measured again, replacing the first ones of their role")
    args = parser.parse_args()

    paths = {"main": args.main_json, "cipher": args.cipher_json, "masked": args.masked_json}
    runs = {role: Run(path, role) for role, path in paths.items()}
    again = {}
    for item in args.again:
        role, _, path = item.partition("=")
        if role not in runs or not path:
            parser.error(f"--again takes ROLE=JSON with ROLE one of {', '.join(runs)}")
        again[role] = path
    errors = [e for run in runs.values() for e in run.errors]
    try:
        # The tables show the first measurement, the one every verdict of
        # the summary starts from: a figure measured again for one missed
        # target may be shared with targets that met, whose rows would then
        # mix two runs. The second figures appear in the summary's notes.
        tables, first = build(runs)
        final = first
        if again:
            for role, path in again.items():
                runs[role].read(path)
            errors += [e for role in again for e in runs[role].errors]
            _, final = build(runs)
    except KeyError as missing:
        errors.append(f"missing figure {missing}")
    for error in errors:
        print(f"benchmark error: {error}", file=sys.stderr)
    if errors:
        return 1

    if args.misses:
        with open(args.misses, "w") as f:
            f.writelines(f"{role} {regex}\n" for role, regex in misses_filters(first).items())
    results = outcomes(first, final, again)
    summary = summary_table(results)
    notable = [f"{text}: {t['name']}" for t, text in results if text != "met"]
    print()
    for header, rows in tables + [summary]:
        print(text_table(header, rows))
        print()
    for line in notable:
        print(f"  {line}")
    print(closing_line(results, again))

    if args.markdown:
        openssl = runs["cipher"].label("OpenSSL_Encrypt_ECB/key:128").split(",")[0] or "?"
        reps = f"median of {args.repetitions} repetitions" if args.repetitions > 1 else "one repetition"
        date = runs["main"].context.get("date", datetime.date.today().isoformat())
        head = [f"Machine: {machine()}.  ",
                f"Compiler: {compiler(args.build)}; libcrypto: {openssl}.  ",
                f"Run of {date}, {reps}.", ""]
        latest = list(head)
        for header, rows in tables:
            latest += [markdown_table(header, rows), ""]
        overview = [f"Run of {date[:10]}; every ratio is of two measurements in one process.", "",
                    markdown_table(*summary), ""]
        overview += [f"- {line}" for line in notable] + ([""] if notable else [])
        overview.append(closing_line(results, again))
        write_markdown(args.markdown, {SUMMARY: overview, LATEST: latest[:-1]})
    return 0


if __name__ == "__main__":
    sys.exit(main())

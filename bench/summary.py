#!/usr/bin/env python3
"""Turns the benchmark suite's JSON output into the table of ratios.

Usage: summary.py MAIN.json CIPHER.json MASKED.json [--markdown FILE]
                  [--build DIR] [--repetitions N]

MAIN.json is the suite but the cipher; CIPHER.json the cipher figures, each
of our implementations and libcrypto on its default (AES-NI) path;
MASKED.json holds our bitsliced and table code with 128-bit blocks and
libcrypto's ECB, CBC and key setup again, from a process whose OPENSSL_ia32cap masks
AES-NI. Every ratio is taken between figures of one
process, so drift between the two runs does not enter a ratio. With
repetitions the median is used. With --markdown the block between the
BEGIN and END markers of FILE is replaced and the prose around it kept.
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
    /iterations:N and /real_time decorations."""

    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.entries = {}
        self.errors = []
        for entry in data.get("benchmarks", []):
            if entry.get("error_occurred"):
                self.errors.append(f"{entry['name']}: {entry.get('error_message', 'error')}")
                continue
            name = re.sub(r"/(iterations:\d+|real_time|manual_time)", "", entry["run_name"])
            if entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    self.entries[name] = entry
            else:
                self.entries.setdefault(name, entry)

    def get(self, name, field):
        entry = self.entries.get(name)
        if entry is None or field not in entry:
            raise KeyError(f"{name}: no {field}")
        return float(entry[field])

    def label(self, name):
        return self.entries.get(name, {}).get("label", "")


def verdict(value, target):
    return "met" if value >= target else "MISSED"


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
                        ok = verdict(ratio, goals[impl])
                        targets.append((f"{what} AES-{key}, {impl} >= {goals[impl]} x libcrypto", ok))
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
                    targets.append((f"{what} k{key}/b{block}, {impl} >= {goals[impl]:.0f} x table",
                                    verdict(ratio, goals[impl])))
            rows.append(row + ratios + ["aesni >= 6, vaes >= 12"])
    return ["4 KiB, wide blocks", "table MB/s", "aesni MB/s", "vaes MB/s", "aesni / table", "vaes / table",
            "target"], rows


def fallback_rows(cipher, masked, targets):
    """The bitsliced code, which CPUs without AES instructions run: 128-bit
    blocks against libcrypto with its AES-NI path masked (one process), wide
    blocks and the voice frame against the round tables (one process). The
    round tables are shown beside it; no CPU runs them any more."""
    rows = []
    for op, what, goal in [("Encrypt_ECB", "ECB encrypt", 0.5), ("Decrypt_ECB", "ECB decrypt", 0.5),
                           ("Encrypt_CBC", "CBC encrypt", None), ("Decrypt_CBC", "CBC decrypt", 0.5)]:
        for key in KEYS:
            ours = mbs(masked, f"AES_{op}/bitsliced/key:{key}/block:128")
            table = mbs(masked, f"AES_{op}/table/key:{key}/block:128")
            soft = mbs(masked, f"OpenSSL_{op}/key:{key}")
            ratio = ours / soft
            if goal is None:
                target = "none: serial, one block per batch"
            else:
                ok = verdict(ratio, goal)
                targets.append((f"bitsliced {what} AES-{key} >= {goal} x libcrypto without AES-NI", ok))
                target = f">= {goal}: {ok}"
            rows.append([f"{what}, AES-{key}", f"{ours:.0f}", f"{table:.0f}", f"{soft:.0f}", f"{ratio:.2f}",
                         target])
    for key, block in [(192, 192), (256, 256)]:
        for op, what in [("Encrypt_ECB", "ECB encrypt"), ("Decrypt_ECB", "ECB decrypt"),
                         ("Decrypt_CBC", "CBC decrypt")]:
            ours = mbs(cipher, f"AES_{op}/bitsliced/key:{key}/block:{block}")
            table = mbs(cipher, f"AES_{op}/table/key:{key}/block:{block}")
            ok = verdict(ours / table, 0.5)
            targets.append((f"bitsliced {what} k{key}/b{block} >= 0.5 x table", ok))
            rows.append([f"{what}, key {key}, block {block}", f"{ours:.0f}", f"{table:.0f}", "",
                         f"{ours / table:.2f} of table", f">= 0.5: {ok}"])
    for key in KEYS:
        ours = cipher.get(f"CryptHandle_RoundTrip160/bitsliced/key:{key}", "items_per_second")
        table = cipher.get(f"CryptHandle_RoundTrip160/table/key:{key}", "items_per_second")
        ok = verdict(ours / table, 0.5)
        targets.append((f"bitsliced voice frame AES-{key} >= 0.5 x table", ok))
        rows.append([f"160 B frame round trip, AES-{key}", f"{ours / 1e6:.3f} M/s", f"{table / 1e6:.3f} M/s", "",
                     f"{ours / table:.2f} of table", f">= 0.5: {ok}"])
    for op in ("StartEncryption", "StartDecryption"):
        for key in KEYS:
            ours = 1e9 / masked.get(f"AES_{op}/bitsliced/key:{key}/block:128", "items_per_second")
            table = 1e9 / masked.get(f"AES_{op}/table/key:{key}/block:128", "items_per_second")
            soft = 1e9 / masked.get(f"OpenSSL_{op}/key:{key}", "items_per_second")
            ok = "met" if ours / soft <= 2.0 else "MISSED"
            targets.append((f"bitsliced {op} AES-{key} within 2 x libcrypto without AES-NI", ok))
            rows.append([f"{op}, AES-{key} (ns)", f"{ours:.0f}", f"{table:.0f}", f"{soft:.0f}", f"{ours / soft:.2f}",
                         f"<= 2: {ok}"])
    return ["Bitsliced code, 4 KiB", "bitsliced MB/s", "table MB/s", "libcrypto no-AES-NI MB/s", "ratio",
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
            ratio = cipher.get(f"CryptHandle_RoundTrip160/{best[0]}/key:{key}", "items_per_second") / theirs
            ok = verdict(ratio, 8.0)
            targets.append((f"voice frame AES-{key}, {best[0]} >= 8 x libcrypto per frame", ok))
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
                ratio = ns(f"AES_{op}/{best[0]}/key:{key}/block:{block}") / theirs
                ok = "met" if ratio <= 2.0 else "MISSED"
                targets.append((f"{what} AES-{key}, {best[0]} within 2 x libcrypto key setup", ok))
                row += [f"{ratio:.2f}", f"<= 2: {ok}"]
            else:
                row += ["", "no counterpart"]
            rows.append(row)
    return ["Key setup", "vaes ns", "aesni ns", "table ns", "libcrypto ns", "ours / libcrypto", "target"], rows


def timing_rows(cipher, targets):
    """Welch's |t| of crypt_aes_decrypt's time between padding classes, per
    implementation: above 4.5 the time tells them apart."""
    rows = []
    for impl in ("vaes", "aesni", "bitsliced", "table"):
        name = f"CryptHandle_PaddingTiming/{impl}"
        if name not in cipher.entries:
            continue
        validity = cipher.get(name, "t_valid_invalid")
        pads = cipher.get(name, "t_pad1_pad16")
        goal = "< 4.5" if impl != "table" else "none (table look-ups)"
        if impl != "table":
            for what, t in [("valid vs invalid padding", validity), ("pad 1 vs pad 16", pads)]:
                targets.append((f"decryption time, {what}, {impl} |t| < 4.5", "met" if t < 4.5 else "MISSED"))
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
    targets.append(("processor >= 2 x naive framer", verdict(vs_naive, 2.0)))
    targets.append(("processor >= 0.5 x memcpy", verdict(vs_copy, 0.5)))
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


def threadpool_rows(main):
    rows = []
    for workers in (1, 4):
        tasks = main.get(f"ThreadPool_EmptyTasks/workers:{workers}", "items_per_second")
        rows.append([f"empty tasks, {workers} worker(s)", f"{tasks / 1e6:.3f} M tasks/s"])
    for workers in (1, 4):
        name = f"ThreadPool_QueueToStart/workers:{workers}"
        rows.append([f"queue to start, {workers} worker(s)",
                     f"median {main.get(name, 'median_us'):.1f} us, p99 {main.get(name, 'p99_us'):.1f} us"])
    idle = main.get("ThreadPool_IdleCpu/workers:4", "cpu_seconds_per_second")
    rows.append(["idle pool of 4 workers", f"{idle:.3f} CPU s per s"])
    return ["Thread pool", "figure"], rows


def text_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def markdown_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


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


BEGIN = "<!-- latest run: written by bench/summary.py -->"
END = "<!-- end of latest run -->"


def write_markdown(path, block):
    """Replaces the generated block of `path`, keeping the prose around it."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    start, end = text.find(BEGIN), text.find(END)
    if start >= 0 and end > start:
        text = text[:start] + block + text[end + len(END):]
    else:
        text = text + ("\n" if text else "") + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("main_json")
    parser.add_argument("cipher_json")
    parser.add_argument("masked_json")
    parser.add_argument("--markdown")
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--repetitions", type=int, default=1)
    args = parser.parse_args()

    main_run, cipher_run, masked_run = Run(args.main_json), Run(args.cipher_json), Run(args.masked_json)
    errors = main_run.errors + cipher_run.errors + masked_run.errors
    targets = []
    try:
        tables = [aes_rows(cipher_run, targets), wide_rows(cipher_run, targets), handle_rows(cipher_run, targets),
                  key_rows(cipher_run, targets), timing_rows(cipher_run, targets),
                  fallback_rows(cipher_run, masked_run, targets),
                  processor_rows(main_run, targets), pool_rows(main_run), threadpool_rows(main_run)]
    except KeyError as missing:
        errors.append(f"missing figure {missing}")
        tables = []
    for error in errors:
        print(f"benchmark error: {error}", file=sys.stderr)
    if errors:
        return 1

    met = sum(1 for _, v in targets if v == "met")
    verdicts = "\n".join(f"  {v:6}  {name}" for name, v in targets)
    print()
    for header, rows in tables:
        print(text_table(header, rows))
        print()
    print(f"targets met: {met} of {len(targets)}\n{verdicts}")

    if args.markdown:
        openssl = cipher_run.label("OpenSSL_Encrypt_ECB/key:128").split(",")[0] or "?"
        runs = f"median of {args.repetitions} repetitions" if args.repetitions > 1 else "one repetition"
        date = main_run.context.get("date", datetime.date.today().isoformat())
        lines = [BEGIN, "",
                 f"Machine: {machine()}.  ",
                 f"Compiler: {compiler(args.build)}; libcrypto: {openssl}.  ",
                 f"Run of {date}, {runs}.", ""]
        for header, rows in tables:
            lines += [markdown_table(header, rows), ""]
        lines += [f"Targets met: {met} of {len(targets)}.", ""]
        lines += [f"- {name}: {v}" for name, v in targets]
        lines += ["", END]
        write_markdown(args.markdown, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

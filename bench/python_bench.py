# SPDX-License-Identifier: MIT
"""Calls per second of the Python binding where a host spends its time:
feed() over a received chunk (every package it completes read and given
back) and frame() of a message, plain and encrypted.

    python3 bench/python_bench.py LIBRARY [--seconds S] [--json OUT] [--against DIR]

The binding is the one in this tree. --against DIR measures the binding in
DIR too (an older one checked out there: DIR/serverlib.py or
DIR/serverlib/) in turns with this one, in one process, and prints the
ratio. Each figure is the best of several timed batches, counted in
processor time: on a shared machine both steady it.
"""

import argparse
import importlib
import json
import os
import sys
import time

BINDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python")
KEY = bytes(range(16))
PAYLOAD = bytes(range(97)) * 2  # a voice-sized message
ROUNDS = 7


def load_binding(folder, name):
    """The serverlib module or package in `folder`, kept as `name`, so that
    two bindings of that one name can be loaded side by side."""
    sys.path.insert(0, folder)
    try:
        importlib.invalidate_caches()
        module = importlib.import_module("serverlib")
    finally:
        sys.path.remove(folder)
    for key in [k for k in sys.modules if k == "serverlib" or k.startswith("serverlib.")]:
        sys.modules[name + key[len("serverlib"):]] = sys.modules.pop(key)
    return module


def workloads(serverlib, library):
    """name -> a call to time, for one binding."""
    lib = serverlib.Library(library)
    pp, enc = lib.processor(), lib.encryptor(KEY)
    one = pp.frame(5, PAYLOAD)
    chunk = one * (serverlib.PPROC_ALLOCSIZE // len(one))  # a full receive buffer

    def feed():
        for pack in pp.feed(chunk):
            pack.type
            pack.data()

    return {
        "feed_chunks_per_s": feed,
        "frame_per_s": lambda: pp.frame(5, PAYLOAD),
        "frame_encrypted_per_s": lambda: pp.frame(5, PAYLOAD, enc),
    }, "%d-byte messages, %d per %d-byte chunk" % (len(one), len(chunk) // len(one), len(chunk))


def batch_size(call, seconds):
    n = 1
    while True:
        start = time.process_time()
        for _ in range(n):
            call()
        spent = time.process_time() - start
        if spent > 0.02:
            return max(1, int(n * seconds / ROUNDS / spent))
        n *= 4


def rate(call, batch):
    start = time.process_time()
    for _ in range(batch):
        call()
    return batch / max(time.process_time() - start, 1e-9)


def measure(bindings, seconds):
    """{binding: {figure: best calls per second}}, the bindings taking turns."""
    batches = {b: {f: batch_size(call, seconds) for f, call in calls.items()} for b, calls in bindings.items()}
    best = {b: dict.fromkeys(calls, 0.0) for b, calls in bindings.items()}
    for _ in range(ROUNDS):
        for b, calls in bindings.items():
            for f, call in calls.items():
                best[b][f] = max(best[b][f], rate(call, batches[b][f]))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per figure and binding")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--against", help="folder of another binding to compare with")
    args = parser.parse_args()
    library = os.path.abspath(args.library)
    bindings, what = {}, ""
    for name, folder in [("this", BINDING), ("against", args.against)]:
        if folder:
            bindings[name], what = workloads(load_binding(folder, "serverlib_" + name), library)
    figures = measure(bindings, args.seconds)
    print("python binding (%s), calls per second" % what)
    for f in figures["this"]:
        line = "  %-24s %12.0f" % (f, figures["this"][f])
        if "against" in figures:
            line += "   against %12.0f   ratio %.2f" % (figures["against"][f], figures["this"][f] / figures["against"][f])
        print(line)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()

"""Calls per second of the Python binding where a host spends its time:
feed() over a received chunk (every package it completes read and given
back) and frame() of a message, plain and encrypted.

    python3 bench/python_bench.py LIBRARY [--seconds S] [--json OUT] [--binding DIR]

The module comes from bindings/python in this tree, or from DIR (an older
binding checked out there, to compare). Each figure is the best of a few
timed runs, counted in processor time: both steady the figure on a shared
machine.
"""

import argparse
import json
import os
import sys
import time

BINDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python")

KEY = bytes(range(16))
PAYLOAD = bytes(range(97)) * 2  # a voice-sized message


def rate(call, seconds):
    """Calls per second of call(), the best of five runs of about seconds/5."""
    n = 1
    while True:  # find a batch that takes a measurable time
        start = time.perf_counter()
        for _ in range(n):
            call()
        spent = time.perf_counter() - start
        if spent > 0.02:
            break
        n *= 4
    batch = max(1, int(n * seconds / 5 / spent))
    best = 0.0
    for _ in range(5):
        start = time.process_time()
        for _ in range(batch):
            call()
        best = max(best, batch / (time.process_time() - start))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per figure")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--binding", default=BINDING, help="folder holding the serverlib module")
    args = parser.parse_args()
    sys.path.insert(0, args.binding)
    import serverlib
    lib = serverlib.Library(os.path.abspath(args.library))
    with lib.processor() as pp, lib.encryptor(KEY) as enc:
        one = pp.frame(5, PAYLOAD)
        chunk = one * (serverlib.PPROC_ALLOCSIZE // len(one))  # a full receive buffer
        per_chunk = serverlib.PPROC_ALLOCSIZE // len(one)

        def feed():
            for pack in pp.feed(chunk):
                pack.type
                pack.data()

        figures = {
            "feed_chunks_per_s": rate(feed, args.seconds),
            "frame_per_s": rate(lambda: pp.frame(5, PAYLOAD), args.seconds),
            "frame_encrypted_per_s": rate(lambda: pp.frame(5, PAYLOAD, enc), args.seconds),
        }
    print("python binding (%d-byte messages, %d per %d-byte chunk)" % (len(one), per_chunk, len(chunk)))
    for name, value in figures.items():
        print("  %-24s %12.0f" % (name, value))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: MIT
"""Time per call of the Python binding where a host spends its time, each
beside the same work done by hand over raw ctypes (PyDLL, signatures
declared, no checks) in the same run: what the binding's checks and
lifetimes cost on top of ctypes itself.

    /usr/bin/python3 bench/python_bench.py LIBRARY [--seconds S] [--json OUT]

Each figure is the best of several timed batches, the binding's and the
raw code's taking turns, counted in processor time; BENCH_CPU pins the
process to that CPU. Both steady the figures on a shared machine. The
targets: every call within 1.5 times its raw counterpart, and the frame
round trip (one frame fed, decrypted and read) under 3 microseconds.
"""

import argparse
import ctypes
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"))
import serverlib  # noqa: E402
from serverlib import _native  # noqa: E402

KEY = bytes(range(16))
PAYLOAD = bytes(range(80)) * 2  # a voice-sized message: 160 bytes
ROUNDS = 7
RATIO_TARGET = 1.5
ROUND_TRIP_TARGET_NS = 3000


class Raw:
    """The library over PyDLL with the signatures declared, as a host
    writes it by hand: no checks, a fresh buffer per copy-out."""

    def __init__(self, path):
        self.f = ctypes.PyDLL(path)
        _native.declare(self.f)
        f = self.f
        self.pp = f.pproc_create()
        self.enc = f.crypt_aes_create(128, 128)
        f.crypt_aes_setEncryptKey(self.enc, KEY)
        self.dec = f.crypt_aes_create(128, 128)
        f.crypt_aes_setDecryptKey(self.dec, KEY)
        self.pack = f.pproc_allocPackage(self.pp, 3 + len(PAYLOAD))
        f.package_setData(self.pack, PAYLOAD, len(PAYLOAD))

    def copy_out(self, getter, h):
        buf, got = ctypes.create_string_buffer(self.f.package_getLength(h) + 3), _native.U32()
        getter(h, buf, ctypes.byref(got))
        return buf.raw[:got.value]

    def crypt(self, fn, h, data):
        out = ctypes.create_string_buffer(len(data) + 32)
        return out.raw[:fn(h, data, out, len(data))]

    def read_one(self, ph):
        """Decrypt, read and give back a received package: (type, payload)."""
        f = self.f
        f.package_decrypt(ph, self.dec)
        message = (f.package_getType(ph), self.copy_out(f.package_getData, ph) if f.package_getLength(ph) else None)
        f.pproc_freePackage(self.pp, ph)
        return message

    def feed_read(self, chunk):
        f = self.f
        f.pproc_incoming(self.pp, chunk, len(chunk))
        out = []
        while True:
            ph = f.pproc_nextPackage(self.pp)
            if not ph:
                return out
            out.append(self.read_one(ph))

    def frame_many(self, messages, enc):
        """Each message through one package, the frames joined."""
        f = self.f
        ph = f.pproc_allocPackage(self.pp, 3 + max(len(p) for _, p in messages))
        parts = []
        for kind, payload in messages:
            f.package_setType(ph, kind)
            f.package_setData(ph, payload, len(payload))
            f.package_encrypt(ph, enc)
            buf, got = ctypes.create_string_buffer(len(payload) + 3 + 32), _native.U32()
            f.package_getFrame(ph, buf, ctypes.byref(got))
            parts.append(buf.raw[:got.value])
        f.pproc_freePackage(self.pp, ph)
        return b"".join(parts)

    def frame(self, kind, payload, enc=0):
        f = self.f
        ph = f.pproc_allocPackage(self.pp, 3 + len(payload))
        f.package_setType(ph, kind)
        f.package_setData(ph, payload, len(payload))
        if enc:
            f.package_encrypt(ph, enc)
        buf, got = ctypes.create_string_buffer(len(payload) + 3 + 32), _native.U32()
        f.package_getFrame(ph, buf, ctypes.byref(got))
        f.pproc_freePackage(self.pp, ph)
        return buf.raw[:got.value]


def workloads(library):
    """name -> (binding call, raw call, frames per call)."""
    lib, raw = serverlib.Library(library), Raw(library)
    f = raw.f
    pp, enc, dec = lib.processor(), lib.encryptor(KEY), lib.decryptor(KEY)
    pack = pp.allocate(3 + len(PAYLOAD))
    pack.set_data(PAYLOAD)
    sealed = pp.frame(5, PAYLOAD, enc)
    batch = sealed * (serverlib.PPROC_ALLOCSIZE // len(sealed))  # a full receive buffer
    per_batch = len(batch) // len(sealed)
    messages = [(5, PAYLOAD)] * per_batch
    for check in (lambda: raw.feed_read(sealed), lambda: pp.feed_all(sealed, dec)):
        assert check() == [(5, PAYLOAD)], check()
    assert pp.frame_all(messages, enc) == raw.frame_many(messages, raw.enc) == batch

    def round_trip():
        for p in pp.feed(sealed):
            p.decrypt(dec)
            p.type
            p.data()

    def raw_round_trip():
        raw.feed_read(sealed)

    return {
        "field_get": (lambda: pack.type, lambda: f.package_getType(raw.pack), 1),
        "set_data_160": (lambda: pack.set_data(PAYLOAD), lambda: f.package_setData(raw.pack, PAYLOAD, 160), 1),
        "data_160": (pack.data, lambda: raw.copy_out(f.package_getData, raw.pack), 1),
        "encrypt_decrypt_160": (lambda: dec.decrypt(enc.encrypt(PAYLOAD)),
                                lambda: raw.crypt(f.crypt_aes_decrypt, raw.dec,
                                                  raw.crypt(f.crypt_aes_encrypt, raw.enc, PAYLOAD)), 1),
        "frame_plain": (lambda: pp.frame(5, PAYLOAD), lambda: raw.frame(5, PAYLOAD), 1),
        "frame_encrypted": (lambda: pp.frame(5, PAYLOAD, enc), lambda: raw.frame(5, PAYLOAD, raw.enc), 1),
        "frame_encrypted_batched": (lambda: pp.frame_all(messages, enc), lambda: raw.frame_many(messages, raw.enc),
                                    per_batch),
        "round_trip": (round_trip, raw_round_trip, 1),
        "round_trip_batched": (lambda: pp.feed_all(batch, dec), lambda: raw.feed_read(batch), per_batch),
    }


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


def ns_per_call(call, batch):
    start = time.process_time_ns()
    for _ in range(batch):
        call()
    return (time.process_time_ns() - start) / batch


def measure(calls, seconds):
    """{figure: (binding ns, raw ns)} per frame, best of ROUNDS, in turns."""
    sizes = {name: [batch_size(c, seconds / 2) for c in pair[:2]] for name, pair in calls.items()}
    best = {name: [float("inf"), float("inf")] for name in calls}
    for _ in range(ROUNDS):
        for name, (ours, raw, _) in calls.items():
            for side, call in enumerate((ours, raw)):
                best[name][side] = min(best[name][side], ns_per_call(call, sizes[name][side]))
    return {name: (best[name][0] / calls[name][2], best[name][1] / calls[name][2]) for name in calls}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per figure")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    cpu = os.environ.get("BENCH_CPU")
    if cpu:
        os.sched_setaffinity(0, {int(cpu)})
    calls = workloads(os.path.abspath(args.library))
    figures = measure(calls, args.seconds)
    print("python binding on %s %s, ns per frame (160-byte payloads)%s"
          % (os.path.realpath(sys.executable), sys.version.split()[0], ", pinned to CPU " + cpu if cpu else ""))
    print("  %-22s %9s %9s %7s" % ("call", "binding", "raw", "ratio"))
    misses = []
    for name, (ours, raw) in figures.items():
        ratio = ours / raw
        line = "  %-22s %9.0f %9.0f %7.2f" % (name, ours, raw, ratio)
        if ratio > RATIO_TARGET:
            misses.append("%s at %.2f times raw" % (name, ratio))
        if name == "round_trip" and ours > ROUND_TRIP_TARGET_NS:
            misses.append("the round trip at %.0f ns" % ours)
        print(line)
    print("  targets: within %.1f times raw; round trip under %d ns: %s"
          % (RATIO_TARGET, ROUND_TRIP_TARGET_NS, "missed: " + "; ".join(misses) if misses else "met"))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({name: {"binding_ns": ours, "raw_ns": raw} for name, (ours, raw) in figures.items()},
                      out, indent=1)


if __name__ == "__main__":
    main()

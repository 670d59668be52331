# SPDX-License-Identifier: MIT
"""The Python binding leaks nothing on the roads a host repeats: feed()
loops left early, iterators never run, packages never given back, and the
objects made and closed around them. Each case runs many times; the C heap
in use (glibc's mallinfo2) and Python's own allocations (tracemalloc) may
not grow with the count.

SERVERLIB_LIBRARY names the built library.
"""

import ctypes
import gc
import os
import sys
import tracemalloc
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python"))
import serverlib  # noqa: E402

LIB = serverlib.Library(os.environ["SERVERLIB_LIBRARY"])
KEY = bytes(range(16))
FRAMES = (bytes([7, 200, 0]) + bytes(200)) * 4
WARM_UP, ROUNDS = 200, 4000
# A leak of one package or thread record per round shows as 64 bytes per
# round or more. Starting threads moves the allocator's bookkeeping a little
# now and then, so those cases get a wider margin.
BYTES_PER_ROUND = 4
BYTES_PER_THREAD_ROUND = 16


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def c_heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def break_out_of_feed():
    with LIB.processor() as pp:
        for pack in pp.feed(FRAMES):
            pack.data()
            break


def feed_never_iterated():
    pp = LIB.processor()
    pp.feed(FRAMES)
    pp.close()


def allocate_never_freed():
    with LIB.processor() as pp:
        pp.allocate(300).set_data(b"x" * 100)


def package_kept_past_close():
    with LIB.processor() as pp:
        kept = next(pp.feed(FRAMES))
    try:
        kept.type
    except ValueError:
        pass


def encrypted_round_trip():
    with LIB.processor() as pp, LIB.encryptor(KEY) as enc, LIB.decryptor(KEY) as dec:
        for pack in pp.feed(pp.frame(3, b"voice" * 40, enc)):
            pack.decrypt(dec)
            pack.data()


def fed_all_at_once():
    with LIB.processor() as pp, LIB.encryptor(KEY) as enc, LIB.decryptor(KEY) as dec:
        pp.feed_all(pp.frame(3, b"voice" * 40, enc) * 3 + FRAMES[:100], dec)  # the cut frame stays queued


def collected_without_close():
    pp = LIB.processor()
    pp.allocate(64)
    LIB.encryptor(KEY)
    LIB.socket()
    del pp


def thread_run_and_joined():
    t = LIB.thread(lambda: None)
    t.start()
    t.join()
    t.close()


def thread_closed_unjoined():
    t = LIB.thread(lambda: None)
    t.start()
    t.close()  # asks, joins and ends it


def pool_task_and_close():
    with LIB.thread_pool(1) as pool:
        pool.queue(lambda: None).result(timeout=60)


def failed_decryption():
    with LIB.decryptor(KEY) as dec:
        try:
            dec.decrypt(bytes(16))
        except serverlib.DecryptionError:
            pass


CASES = [break_out_of_feed, feed_never_iterated, allocate_never_freed, package_kept_past_close,
         encrypted_round_trip, fed_all_at_once, collected_without_close, failed_decryption]
SLOW_CASES = [thread_run_and_joined, thread_closed_unjoined, pool_task_and_close]  # a thread each: half the rounds


def per_round(case, rounds, measure):
    """How much measure() grew per round of case(), after a warm-up."""
    for _ in range(WARM_UP):
        case()
    gc.collect()
    before = measure()
    for _ in range(rounds):
        case()
    gc.collect()
    return (measure() - before) / rounds


def growth(case, rounds):
    """(C heap, Python) bytes gained per round. The C heap is measured with
    tracemalloc off, as its own tables live there."""
    c_heap = per_round(case, rounds, c_heap_in_use)
    tracemalloc.start()
    try:
        python = per_round(case, rounds, lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return c_heap, python


class Leaks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unraisable, cls.hook = [], sys.unraisablehook
        sys.unraisablehook = cls.unraisable.append  # an error in __del__ is a failure here

    @classmethod
    def tearDownClass(cls):
        sys.unraisablehook = cls.hook

    def test_repeated_roads_keep_memory_flat(self):
        runs = [(c, ROUNDS, BYTES_PER_ROUND) for c in CASES] + \
            [(c, ROUNDS // 2, BYTES_PER_THREAD_ROUND) for c in SLOW_CASES]
        for case, rounds, bound in runs:
            with self.subTest(case.__name__):
                c_heap, python = growth(case, rounds)
                self.assertLess(c_heap, bound, "C heap bytes per round")
                self.assertLess(python, bound, "Python bytes per round")
                self.assertEqual([str(u.exc_value) for u in self.unraisable], [])
                del self.unraisable[:]


if __name__ == "__main__":
    unittest.main()

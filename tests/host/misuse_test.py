# SPDX-License-Identifier: MIT
"""Misuse of the Python binding raises the exception it names, and never
takes the interpreter down: each case runs in a child interpreter, so a
crash shows as a signal instead of ending the suite.

SERVERLIB_LIBRARY names the built library.
"""

import os
import subprocess
import sys
import textwrap
import unittest

BINDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bindings", "python")

# Run before every case: a library, a key, frames to feed, a listener.
PRELUDE = """
import gc, os, sys, threading, time
sys.path.insert(0, %(binding)r)
import serverlib
lib = serverlib.Library(%(library)r)
KEY = bytes(range(16))
FRAME = bytes([7, 2, 0]) + b"hi"

def listener():
    s = lib.socket()
    s.listen("127.0.0.1", 0)
    return s
"""

# name, code, the exception it must raise (None: it must finish cleanly).
CASES = [
    # Closed objects.
    ("encrypt on a closed cipher", "e = lib.encryptor(KEY); e.close(); e.encrypt(b'x')", "ValueError"),
    ("decrypt on a closed cipher", "d = lib.decryptor(KEY); d.close(); d.decrypt(bytes(16))", "ValueError"),
    ("feed a closed processor", "pp = lib.processor(); pp.close(); pp.feed(FRAME)", "ValueError"),
    ("allocate from a closed processor", "pp = lib.processor(); pp.close(); pp.allocate(8)", "ValueError"),
    ("frame with a closed processor", "pp = lib.processor(); pp.close(); pp.frame(1, b'x')", "ValueError"),
    ("frame with a closed cipher",
     "pp = lib.processor(); e = lib.encryptor(KEY); e.close(); pp.frame(1, b'x', e)", "ValueError"),
    ("send on a closed socket", "s = lib.socket(); s.close(); s.send(b'abc')", "ValueError"),
    ("receive on a closed socket", "s = lib.socket(); s.close(); s.receive()", "ValueError"),
    ("accept on a closed socket", "s = listener(); s.close(); s.accept()", "ValueError"),
    ("send_to on a closed socket",
     "s = lib.socket(serverlib.PROTOCOL_UDP); s.close(); s.send_to(b'x', '127.0.0.1', 9)", "ValueError"),
    ("receive_from on a closed socket", "s = lib.socket(serverlib.PROTOCOL_UDP); s.close(); s.receive_from()",
     "ValueError"),
    ("start a closed thread", "t = lib.thread(lambda: None); t.close(); t.start()", "ValueError"),
    ("queue on a closed pool", "p = lib.thread_pool(2); p.close(); p.queue(print)", "ValueError"),
    ("acquire a closed mutex", "m = lib.mutex(); m.close(); m.acquire()", "ValueError"),
    ("close twice, and from four threads at once",
     "e = lib.encryptor(KEY)\nts = [threading.Thread(target=e.close) for _ in range(4)]\n"
     "[t.start() for t in ts]; [t.join() for t in ts]; e.close()", None),
    # Packages past their turn.
    ("a package kept after its processor closed",
     "pp = lib.processor(); p = pp.allocate(8); pp.close(); p.type", "ValueError"),
    ("a fed package kept after the loop moved on",
     "pp = lib.processor(); got = list(pp.feed(FRAME * 2)); got[0].data()", "ValueError"),
    ("a fed package given back with free()",
     "pp = lib.processor()\nfor p in pp.feed(FRAME):\n    pass\npp.free(p)", "ValueError"),
    ("free() inside the loop, then the package used",
     "pp = lib.processor()\nfor p in pp.feed(FRAME):\n    pp.free(p)\n    p.type = 1", "ValueError"),
    ("free() inside the loop, the loop and close() go on",
     "pp = lib.processor()\nfor p in pp.feed(FRAME * 3):\n    pp.free(p)\npp.close()", None),
    ("an allocated package given back twice",
     "pp = lib.processor(); p = pp.allocate(8); pp.free(p); pp.free(p)", "ValueError"),
    ("close while a feed() iterator is open, then iterate",
     "pp = lib.processor(); it = pp.feed(FRAME * 3); next(it); pp.close(); next(it)", "ValueError"),
    ("close while a feed() iterator holds a package, then read it",
     "pp = lib.processor(); it = pp.feed(FRAME * 3); p = next(it); pp.close(); p.data()", "ValueError"),
    ("close with packages lent out, then collect everything",
     "pp = lib.processor(); a = pp.allocate(8); it = pp.feed(FRAME * 3); next(it)\n"
     "pp.close(); del it, a; gc.collect()", None),
    # Threads and callbacks.
    ("a thread whose object is dropped while it runs",
     "t = lib.thread(time.sleep, 0.05); t.start(); del t; gc.collect(); time.sleep(0.1)", None),
    ("an exception in a thread comes back from join()",
     "t = lib.thread(lambda: 1 / 0); t.start(); t.join()", "ZeroDivisionError"),
    ("an exception in a pool task comes back from its future",
     "p = lib.thread_pool(2); p.queue(lambda: 1 / 0).result(timeout=60)", "ZeroDivisionError"),
    ("a thread joining itself",
     "t = lib.thread(lambda: t.join()); t.start(); t.join()", "RuntimeError"),
    ("a thread closing itself", "t = lib.thread(lambda: t.close()); t.start(); t.join()", "RuntimeError"),
    ("a pool closed by its own task",
     "p = lib.thread_pool(1); p.queue(lambda: p.close()).result(timeout=60)", "RuntimeError"),
    ("a pool whose last reference goes with its task",
     "p = lib.thread_pool(1); f = p.queue(time.sleep, 0.05); del p; f.result(timeout=60); time.sleep(0.1)", None),
    ("a thread started twice", "t = lib.thread(lambda: None); t.start(); t.start()", "RuntimeError"),
    ("a mutex locked twice by one thread", "m = lib.mutex(); m.acquire(); m.acquire()", "RuntimeError"),
    ("a mutex released by a thread that does not hold it", "m = lib.mutex(); m.release()", "RuntimeError"),
    ("a held mutex closed", "m = lib.mutex(); m.acquire(); m.close()", "RuntimeError"),
    # Arguments.
    ("str sent as bytes", "s = lib.socket(); s.send('abc')", "TypeError"),
    ("str as a key", "lib.encryptor('0123456789abcdef')", "TypeError"),
    ("str fed", "lib.processor().feed('abc')", "TypeError"),
    ("str framed", "lib.processor().frame(1, 'abc')", "TypeError"),
    ("an int as a buffer", "lib.processor().feed(12345)", "TypeError"),
    ("a 20-byte key", "lib.encryptor(bytes(20))", "ValueError"),
    ("a 100-bit block", "lib.encryptor(KEY, block_bits=100)", "ValueError"),
    ("a payload over the cipher's limit",
     "lib.processor().frame(1, b'z' * 5000, lib.encryptor(KEY))", "ValueError"),
    ("a payload over the 192-bit block limit",
     "lib.processor().frame(1, bytes(4080), lib.encryptor(bytes(24), 192))", "ValueError"),
    ("an empty payload encrypted", "lib.processor().frame(1, b'', lib.encryptor(KEY))", "ValueError"),
    ("a payload over any package", "lib.processor().frame(1, bytes(32766))", "ValueError"),
    ("a message type over 255", "lib.processor().frame(256, b'x')", "ValueError"),
    ("a field set beyond its bits", "p = lib.processor().allocate(20); p.quality = 300", "ValueError"),
    ("a length over 16 bits", "p = lib.processor().allocate(20); p.length = 65536", "ValueError"),
    ("a payload over the allocated package's room",
     "pp = lib.processor(); p = pp.allocate(10); p.set_data(bytes(5000))", "ValueError"),
    ("a destination entry outside the package",
     "pp = lib.processor(); p = pp.allocate(20); p.set_dest(10, 1, 1)", "ValueError"),
    ("an allocation over the largest package", "lib.processor().allocate(40000)", "ValueError"),
    ("a decryptor used to encrypt", "lib.processor().frame(1, b'x', lib.decryptor(KEY))", "ValueError"),
    ("an encryptor used to decrypt", "lib.encryptor(KEY).decrypt(bytes(16))", "ValueError"),
    ("a package decrypted with the wrong key",
     "pp = lib.processor(); f = pp.frame(1, b'secret', lib.encryptor(KEY))\n"
     "for p in pp.feed(f):\n    p.decrypt(lib.decryptor(bytes(range(1, 17))))", "DecryptionError"),
    ("a clear package decrypted",
     "pp = lib.processor()\nfor p in pp.feed(FRAME):\n    p.decrypt(lib.decryptor(KEY))", "DecryptionError"),
    ("a cipher text not in whole blocks", "lib.decryptor(KEY).decrypt(bytes(17))", "DecryptionError"),
    ("port 70000", "lib.socket().connect('127.0.0.1', 70000)", "ValueError"),
    ("port -1", "lib.socket().listen('127.0.0.1', -1)", "ValueError"),
    ("port as text", "lib.socket().connect('127.0.0.1', '80')", "TypeError"),
    ("a host with NUL", "lib.socket().connect('127.0.0.1\\0evil', 80)", "ValueError"),
    ("an unknown protocol", "lib.socket(7)", "ValueError"),
    ("a host name as a datagram's address", "lib.socket(serverlib.PROTOCOL_UDP).send_to(b'x', 'localhost', 9)",
     "ValueError"),
    ("a number as a datagram's address", "lib.socket(serverlib.PROTOCOL_UDP).send_to(b'x', 2130706433, 9)",
     "TypeError"),
    ("a datagram to port 70000", "lib.socket(serverlib.PROTOCOL_UDP).send_to(b'x', '127.0.0.1', 70000)",
     "ValueError"),
    ("receive_from on a stream socket", "lib.socket().receive_from()", "SocketError"),
    ("accept on a socket that does not listen", "lib.socket().accept()", "SocketError"),
    ("a library path that does not exist", "serverlib.Library('/nonexistent/libserverlib.so.1')",
     "LibraryNotFound"),
    ("SERVERLIB_LIBRARY naming nothing",
     "os.environ['SERVERLIB_LIBRARY'] = '/nonexistent/lib.so'; serverlib.Library()", "LibraryNotFound"),
]

RUNNER = """
try:
%s
except BaseException as e:
    print("raised", type(e).__name__, e)
else:
    print("raised None")
"""


def run_case(code):
    """The child's exit status and what it printed."""
    prelude = PRELUDE % {"binding": BINDING, "library": os.environ["SERVERLIB_LIBRARY"]}
    script = prelude + RUNNER % textwrap.indent(code, "    ")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    return child.returncode, child.stdout + child.stderr


class Misuse(unittest.TestCase):
    def test_each_misuse_raises_its_exception_and_the_interpreter_lives(self):
        for name, code, expected in CASES:
            with self.subTest(name):
                status, output = run_case(code)
                self.assertEqual(status, 0, "the interpreter died:\n" + output)
                self.assertTrue(output.startswith("raised %s" % expected), output)
                self.assertNotIn("Traceback", output)  # nothing printed and lost on the way


if __name__ == "__main__":
    unittest.main()

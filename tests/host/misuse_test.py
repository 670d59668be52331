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
import gc, os, resource, signal, sys, threading, time, weakref
sys.path.insert(0, %(binding)r)
import serverlib
lib = serverlib.Library(%(library)r)
KEY = bytes(range(16))
FRAME = bytes([7, 2, 0]) + b"hi"

def listener():
    s = lib.socket()
    s.listen("127.0.0.1", 0)
    return s

def connected():
    s = listener()
    c = lib.socket()
    c.connect("127.0.0.1", s.local_port)
    return c, s.accept()

def interrupt_soon():
    main = threading.get_ident()
    threading.Timer(0.05, signal.pthread_kill, (main, signal.SIGINT)).start()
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
    ("a processor closed by one thread while another reads its packages",
     "sys.setswitchinterval(1e-6); payload = bytes(range(200)); frame = bytes([9, 200, 0]) + payload; bad = []\n"
     "def read(pp):\n    try:\n        while True:\n            for p in pp.feed(frame * 3):\n"
     "                if (p.type, p.data()) != (9, payload):\n                    bad.append(p)\n"
     "    except ValueError:\n        pass  # closed: the loop ends here\n"
     "for _ in range(300):\n    pp = lib.processor(); t = threading.Thread(target=read, args=(pp,)); t.start()\n"
     "    time.sleep(0.0005); pp.close(); t.join()\nassert not bad, '%d packages read wrong' % len(bad)", None),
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
    ("a pool whose last reference goes with its task, the collector running while it waits",
     "p = lib.thread_pool(1); busy = threading.Event(); p.queue(busy.wait, 5)  # no deadlock if it fails\n"
     "f = p.queue(lambda pool=p: time.sleep(0.05)); del p; gc.collect(); busy.set(); f.result(timeout=60)\n"
     "time.sleep(0.1)", None),
    ("a thread started twice", "t = lib.thread(lambda: None); t.start(); t.start()", "RuntimeError"),
    ("a mutex locked twice by one thread", "m = lib.mutex(); m.acquire(); m.acquire()", "RuntimeError"),
    ("a mutex released by a thread that does not hold it", "m = lib.mutex(); m.release()", "RuntimeError"),
    ("a held mutex closed", "m = lib.mutex(); m.acquire(); m.close()", "RuntimeError"),
    ("a with block on a closed mutex",
     "m = lib.mutex()\nwith m:\n    pass\nm.close()\nwith m:\n    pass", "ValueError"),
    ("a mutex held for a block and taken again inside it",
     "m = lib.mutex()\nwith m:\n    m.acquire()", "RuntimeError"),
    ("queue() racing close(): each task is refused, or run, or cancelled, and none is kept",
     "gc.disable()\nfor _ in range(300):\n    p = lib.thread_pool(2); futures = []; tasks = []\n"
     "    def queue():\n        for _ in range(10):\n            task = lambda: None; tasks.append(weakref.ref(task))\n"
     "            try:\n                futures.append(p.queue(task))\n            except ValueError:\n"
     "                return\n"
     "    q = threading.Thread(target=queue); q.start(); p.close(); q.join(); del p\n"
     "    assert all(f.done() for f in futures), 'a queued task neither ran nor was cancelled'\n"
     "    assert all(t() is None for t in tasks), 'a task was left behind'", None),
    ("a dropped pool ends without the cycle collector",
     "gc.disable(); p = lib.thread_pool(2); p.queue(int).result(timeout=60)\n"
     "w = weakref.ref(p); del p\nassert w() is None, 'the pool waits for the collector'", None),
    ("a forked child refuses the parent's threads, pool and held mutex and exits",
     "p = lib.thread_pool(2); m = lib.mutex(); m.acquire(); t = lib.thread(time.sleep, 0); t.start()\n"
     "pid = os.fork()\nif pid == 0:\n    sys.stdout = open(os.devnull, 'w')\n"
     "    for call in (lambda: p.queue(int), m.acquire, t.join):\n        try:\n            call()\n"
     "            os._exit(3)\n        except RuntimeError:\n            pass\n"
     "    p.close(); t.close()\n    sys.exit(0)  # a normal exit, which ends what the child still holds\n"
     "status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]); m.release(); t.join()\n"
     "assert status == 0, status", None),
    ("Ctrl-C during join() ends the wait",
     "ev = threading.Event(); t = lib.thread(ev.wait); t.start(); interrupt_soon()\n"
     "try:\n    t.join()\nfinally:\n    ev.set(); t.join()", "KeyboardInterrupt"),
    ("Ctrl-C during close() of a thread ends the wait",
     "ev = threading.Event(); t = lib.thread(ev.wait); t.start(); interrupt_soon()\n"
     "try:\n    t.close()\nfinally:\n    ev.set(); t.close()", "KeyboardInterrupt"),
    ("Ctrl-C during the library's sleep ends it", "interrupt_soon(); lib.sleep(200000)", "KeyboardInterrupt"),
    ("Ctrl-C during acquire() ends the wait",
     "m = lib.mutex(); ev = threading.Event(); held = threading.Event()\n"
     "def hold():\n    with m:\n        held.set(); ev.wait()\n"
     "h = threading.Thread(target=hold); h.start(); held.wait(); interrupt_soon()\n"
     "try:\n    m.acquire()\nfinally:\n    ev.set(); h.join()", "KeyboardInterrupt"),
    ("connect() that a signal interrupts goes on waiting",
     "import socket; full = socket.socket(); full.bind(('127.0.0.1', 0)); full.listen(0)\n"
     "first = socket.create_connection(full.getsockname())  # the queue is full: the next connect waits\n"
     "accepted = []; signal.signal(signal.SIGALRM, lambda *_: accepted.append(full.accept()))\n"
     "signal.setitimer(signal.ITIMER_REAL, 0.05)\nlib.socket().connect('127.0.0.1', full.getsockname()[1])\n"
     "assert accepted, 'connected before the signal came'", None),
    ("receive() that a signal interrupts goes on waiting",
     "c, r = connected()\nsignal.signal(signal.SIGALRM, lambda *_: c.send(b'late'))  # nothing comes before it\n"
     "signal.setitimer(signal.ITIMER_REAL, 0.05)\ngot = r.receive()\nassert got == b'late', got", None),
    # Bytes of an earlier message, and sizes past 32 bits.
    ("a frame whose header claims more bytes than it carries",
     "lib.processor().allocate(2000).set_frame(bytes([1, 0xe8, 3]) + bytes(10))", "ValueError"),
    ("a frame whose header claims fewer bytes than it carries",
     "lib.processor().allocate(2000).set_frame(bytes([1, 2, 0]) + bytes(10))", "ValueError"),
    ("an allocated package shows nothing of the message before it",
     "pp = lib.processor(); a = pp.allocate(200); a.type = 9; a.set_data(b'S' * 150); a.encrypt(lib.encryptor(KEY))\n"
     "pp.free(a); b = pp.allocate(200); b.length = 150\n"
     "assert b.frame() == bytes([0, 150, 0]) + bytes(150), b.frame()", None),
    ("a received package's length set past what it received",
     "pp = lib.processor(); pp.feed(bytes([7, 100, 0]) + b'S' * 100); list(pp.feed(b''))\n"
     "for p in pp.feed(FRAME):\n    p.length = 100", "ValueError"),
    ("a length past the allocated package's room", "lib.processor().allocate(10).length = 1000", "ValueError"),
    ("a chunk over what one call takes is split, never cut",
     "serverlib._native.CALL_MAX = 4; pp = lib.processor()\n"
     "got = [(p.type, p.data()) for p in pp.feed(FRAME + bytes([8, 3, 0]) + b'abc')]\n"
     "assert got == [(7, b'hi'), (8, b'abc')], got", None),
    ("send_all() over what one call takes sends every byte",
     "serverlib._native.CALL_MAX = 1000; c, r = connected(); data = bytes(range(256)) * 20\n"
     "c.send_all(data); c.disconnect(); got = b''\nwhile chunk := r.receive():\n    got += chunk\n"
     "assert got == data, len(got)", None),
    ("receive(2**31 - 1) of ten bytes takes no room for 2 GiB",
     "c, r = connected(); c.send_all(bytes(10)); before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
     "got = r.receive(2**31 - 1); grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
     "assert got == bytes(10) and grown < 65536, (got, grown)", None),
    ("a library file that does not load is named as the one to fix (in an interpreter that loaded none)",
     "import subprocess, tempfile; d = tempfile.mkdtemp(); junk = os.path.join(d, 'libserverlib.so.1')\n"
     "with open(junk, 'w') as f:\n    f.write('not a library')\n"
     "probe = ('import sys; sys.path[:0] = sys.argv[1:2]; import serverlib; serverlib._native._HERE = sys.argv[2]\\n'\n"
     "         'try:\\n    serverlib.Library()\\nexcept serverlib.LibraryNotFound as e:\\n    print(e.fix[0])')\n"
     "env = {k: v for k, v in os.environ.items() if k != 'SERVERLIB_LIBRARY'}\n"
     "out = subprocess.run([sys.executable, '-c', probe, sys.path[0], d], env=env, capture_output=True, text=True)\n"
     "assert out.stdout.strip() == junk, out", None),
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
    ("a batch with one payload over the cipher's limit",
     "lib.processor().frame_all([(1, b'ok'), (2, bytes(5000))], lib.encryptor(KEY))", "ValueError"),
    ("a batch with one message type over 255", "lib.processor().frame_all([(1, b'ok'), (256, b'x')])", "ValueError"),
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
    ("an encryptor given to feed_all(), which then hands nothing over",
     "pp = lib.processor()\ntry:\n    pp.feed_all(FRAME, lib.encryptor(KEY))\nfinally:\n"
     "    assert pp.feed_all(b'') == [], 'the refused chunk was queued'", "ValueError"),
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
    ("str sent as a datagram", "lib.socket(serverlib.PROTOCOL_UDP).send_to('x', '127.0.0.1', 9)", "TypeError"),
    ("a datagram over what IPv4 carries",
     "lib.socket(serverlib.PROTOCOL_UDP).send_to(bytes(65508), '127.0.0.1', 9)", "ValueError"),
    ("receive_from(2**31 - 1) of one datagram takes no room for 2 GiB",
     "import socket; p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); p.bind(('127.0.0.1', 0))\n"
     "s = lib.socket(serverlib.PROTOCOL_UDP); s.send_to(b'hi', '127.0.0.1', p.getsockname()[1])\n"
     "p.sendto(b'ping', p.recvfrom(8)[1]); before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
     "got = s.receive_from(2**31 - 1); grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
     "assert got[0] == b'ping' and grown < 65536, (got, grown)", None),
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

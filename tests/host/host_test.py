# SPDX-License-Identifier: MIT
"""The library as a Python host meets it: through the binding module
(the serverlib package in bindings/python), over a real loopback TCP connection.

The library's path comes from the SERVERLIB_LIBRARY environment variable or
the first command-line argument that names a file.
"""

import ctypes
import errno
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bindings", "python"))
import serverlib  # noqa: E402

LIB = None
KEY = bytes(range(100, 132))  # the first 16 bytes for 128-bit keys
LOOPBACK = "127.0.0.1"


def library_path():
    path = os.environ.get("SERVERLIB_LIBRARY")
    if not path:
        path = next((a for a in sys.argv[1:] if os.path.isfile(a)), "build/libserverlib.so")
    return os.path.abspath(path)


class Message:
    """One message of the test conversation and what the receiver must see."""

    def __init__(self, rng, index):
        self.type = rng.randrange(256)
        self.encrypted = index % 3 == 1
        self.audio = index % 2 == 0
        if self.audio:
            self.run = rng.getrandbits(32)
            self.source = rng.getrandbits(32)
            self.codec = rng.getrandbits(32)
            self.quality = rng.randrange(256)
            self.dests = [(rng.getrandbits(32), rng.randrange(256)) for _ in range(rng.randrange(6))]
            self.sound = rng.randbytes(rng.randrange(1200 if self.encrypted else 9000))
            self.payload_length = 14 + 5 * len(self.dests) + len(self.sound)
        else:
            # An encrypted payload is never empty: the binding refuses to
            # send one, as no receiver could tell it from a rejected one.
            lengths = [1, 15, 16, 17, rng.randrange(1, 4000)] if self.encrypted else \
                [0, 1, 15, 16, 17, rng.randrange(30000)]
            self.payload = rng.randbytes(rng.choice(lengths))
            self.payload_length = len(self.payload)

    def compose(self, pp, cipher):
        """The send road: a package filled in the documented order, then its frame."""
        if not self.audio:
            return pp.frame(self.type, self.payload, cipher if self.encrypted else None)
        pack = pp.allocate(3 + self.payload_length)
        try:
            pack.type = self.type
            pack.run_number = self.run
            pack.source = self.source
            pack.codec = self.codec
            pack.quality = self.quality
            pack.dest_count = len(self.dests)
            for i, (ident, kind) in enumerate(self.dests):
                pack.set_dest(i, ident, kind)
            pack.set_audio_data(self.sound)
            pack.length = self.payload_length
            if self.encrypted:
                pack.encrypt(cipher)
            else:
                pack.clear_encrypted()
            return pack.frame()
        finally:
            pp.free(pack)

    def check(self, test, pack, cipher):
        """The receive road: decrypt if the protocol says so, then read every field."""
        if self.encrypted:
            pack.decrypt(cipher)
        test.assertEqual(pack.type, self.type)
        test.assertEqual(pack.length, self.payload_length)
        if self.audio:
            test.assertEqual((pack.run_number, pack.source, pack.codec, pack.quality),
                             (self.run, self.source, self.codec, self.quality))
            test.assertEqual(pack.dest_count, len(self.dests))
            test.assertEqual([pack.dest(i) for i in range(len(self.dests))], self.dests)
            test.assertEqual(pack.audio_data(), self.sound)
        else:
            test.assertEqual(pack.data(), self.payload)


def loopback_pair():
    """A connected pair of library sockets on an ephemeral loopback port."""
    with LIB.socket() as listener:
        for _ in range(20):
            probe = socket.socket()
            probe.bind((LOOPBACK, 0))
            port = probe.getsockname()[1]
            probe.close()
            try:
                listener.listen(LOOPBACK, port)
                break
            except serverlib.SocketError:
                continue
        else:
            raise OSError("no free loopback port")
        client = LIB.socket()
        accepted = []
        acceptor = threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True)
        acceptor.start()
        client.connect(LOOPBACK, port)
        acceptor.join(timeout=30)
    if not accepted:
        raise OSError("loopback connection not accepted")
    return client, accepted[0]


class Roads(unittest.TestCase):
    def test_messages_cross_loopback_intact(self):
        rng = random.Random(6)
        messages = [Message(rng, i) for i in range(120)]
        sender, receiver = loopback_pair()
        enc, dec = LIB.encryptor(KEY[:16]), LIB.decryptor(KEY[:16])
        out_pp, in_pp = LIB.processor(), LIB.processor()
        failure = []

        def send():
            try:
                for m in messages:
                    sender.send_all(m.compose(out_pp, enc))
            except Exception as e:  # reported by the receiving side
                failure.append(e)
            finally:
                sender.disconnect()

        thread = threading.Thread(target=send, daemon=True)
        thread.start()
        sizes = [1, 2, 3, 5, 17, 100, 1000, 4096, 8192, 8193, 20000]
        received = 0
        while True:
            chunk = receiver.receive(rng.choice(sizes))
            if not chunk:
                break  # the sender closed in order
            for pack in in_pp.feed(chunk):
                self.assertLess(received, len(messages))
                with self.subTest(message=received):
                    messages[received].check(self, pack, dec)
                received += 1
        thread.join(timeout=60)
        self.assertEqual(failure, [])
        self.assertEqual(received, len(messages))
        for owned in (sender, receiver, enc, dec, out_pp, in_pp):
            owned.close()


class Wrappers(unittest.TestCase):
    FRAMES = bytes([7, 2, 0, ord("h"), ord("i"), 8, 0, 0, 9, 1, 0, ord("x")])

    def test_feed_gives_back_every_package_even_when_the_loop_stops_early(self):
        with LIB.processor() as pp:
            for pack in pp.feed(self.FRAMES):
                first = pack.handle
                break
            # The pool hands out last-freed first: the package came back.
            again = pp.allocate(5)
            self.assertEqual(again.handle, first)
            pp.free(again)
            self.assertEqual([(p.type, p.data()) for p in pp.packages()], [(8, b""), (9, b"x")])
            self.assertEqual(list(pp.packages()), [])

    def test_a_frame_you_encrypted_is_decrypted_after_feeding_it_back(self):
        payload = bytes(range(40))
        with LIB.processor() as pp, LIB.encryptor(KEY) as enc, LIB.decryptor(KEY) as dec:
            frame = pp.frame(3, payload, enc)
            self.assertEqual(len(frame), 3 + 48)
            self.assertNotIn(payload[:16], frame)
            got = []
            for pack in pp.feed(frame):
                pack.decrypt(dec)
                got.append((pack.type, pack.data()))
            self.assertEqual(got, [(3, payload)])

    def test_batch_calls_give_what_the_single_calls_give(self):
        messages = [(1, b"hello"), (2, bytes(range(200))), (3, b""), (4, b"x" * 4000)]
        with LIB.processor() as pp, LIB.encryptor(KEY) as enc, LIB.decryptor(KEY) as dec:
            self.assertEqual(pp.frame_all(messages), b"".join(pp.frame(k, p) for k, p in messages))
            sealed = messages[:2] + messages[3:]  # an empty payload cannot travel encrypted
            stream = pp.frame_all(sealed, enc)
            self.assertEqual(stream, b"".join(pp.frame(k, p, enc) for k, p in sealed))
            cut = len(stream) - 10  # the last frame arrives in two chunks
            self.assertEqual(pp.feed_all(stream[:cut], dec) + pp.feed_all(stream[cut:], dec), sealed)
            self.assertEqual(pp.feed_all(pp.frame(5, b"clear") + pp.frame(6, b"sealed", enc), dec),
                             [(5, None), (6, b"sealed")])
            self.assertEqual(pp.feed_all(pp.frame_all(messages)), messages)
            self.assertEqual(pp.frame_all([]), b"")

    def test_cipher_round_trip_refusal_and_bad_padding(self):
        with LIB.encryptor(KEY[:24], 192) as enc, LIB.decryptor(KEY[:24], 192) as dec:
            for n in (1, 23, 24, 4079):
                with self.subTest(length=n):
                    text = bytes(i % 251 for i in range(n))
                    sealed = enc.encrypt(text)
                    self.assertEqual(len(sealed), (n // 24 + 1) * 24)
                    self.assertEqual(dec.decrypt(sealed), text)
            with self.assertRaises(ValueError):
                enc.encrypt(bytes(4080))
            zeros_block = enc.encrypt(bytes(24))[:24]  # ECB: decrypts to a last byte of 0
            rejected = {"no plaintext left": enc.encrypt(b""), "not whole blocks": bytes(23),
                        "a pad byte of 0": zeros_block}
            for name, sealed in rejected.items():
                with self.subTest(name), self.assertRaises(serverlib.DecryptionError):
                    dec.decrypt(sealed)

    def test_socket_failures_raise_with_their_code(self):
        cases = [("connect to a closed port", "connect", LOOPBACK, serverlib.SOCKRESULT_REFUSED,
                  errno.ECONNREFUSED),
                 ("host text over 255 characters", "listen", "h" * 256, serverlib.SOCKRESULT_ADDRESS, None)]
        for name, call, host, code, reason in cases:
            with self.subTest(name), LIB.socket() as s:
                with self.assertRaises(serverlib.SocketError) as caught:
                    getattr(s, call)(host, closed_port())
                self.assertEqual(caught.exception.code, code)
                if reason is not None:
                    self.assertEqual(caught.exception.errno, reason)
        with LIB.socket() as s:
            s.disconnect()
            with self.assertRaises(serverlib.SocketError) as caught:
                s.receive(16)
            self.assertEqual((caught.exception.code, caught.exception.errno),
                             (serverlib.SOCKRESULT_NO_DESCRIPTOR, errno.EBADF))
        with LIB.socket() as s, self.assertRaises(serverlib.SocketError) as caught:
            s.accept()  # not listening: the failed accept is not a Socket
        self.assertEqual(caught.exception.errno, errno.EINVAL)

    def test_an_accept_a_signal_interrupts_goes_on_waiting(self):
        with LIB.socket() as listener:
            listener.listen(LOOPBACK, 0)
            port = listener.local_port
            clients = []

            def connect(tag):
                probe = socket.create_connection((LOOPBACK, port), timeout=30)
                probe.sendall(tag)
                clients.append(probe)

            # The signal's handler connects: it runs only once accept() came
            # back with EINTR, so its connection is accepted by the retry.
            # A connection after a long wait keeps a missing retry from hanging.
            previous = signal.signal(signal.SIGALRM, lambda *_: connect(b"h"))
            fallback = threading.Timer(20, connect, (b"w",))
            fallback.start()
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                with listener.accept() as accepted:
                    self.assertEqual(accepted.receive(1), b"h")
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
                fallback.cancel()
                for probe in clients:
                    probe.close()

    def test_the_library_is_sought_in_order_and_the_error_lists_each_place(self):
        saved = os.environ.pop("SERVERLIB_LIBRARY", None)
        try:
            places = [origin for _, origin in serverlib._native.candidates()]
            self.assertEqual((places[0], places[-1]), ("beside the module", "the system loader"))
            os.environ["SERVERLIB_LIBRARY"] = "/nonexistent/libserverlib.so.1"
            self.assertEqual([origin for _, origin in serverlib._native.candidates()], ["SERVERLIB_LIBRARY"])
            with self.assertRaises(serverlib.LibraryNotFound) as caught:
                serverlib.Library()  # a wrong setting is not papered over by another library
            self.assertEqual([place for place, _ in caught.exception.tried],
                             ["/nonexistent/libserverlib.so.1 (SERVERLIB_LIBRARY)"])
            self.assertIn("/nonexistent/libserverlib.so.1", str(caught.exception))
            self.assertEqual(caught.exception.fix[0], "SERVERLIB_LIBRARY=/nonexistent/libserverlib.so.1")
        finally:
            if saved is None:
                del os.environ["SERVERLIB_LIBRARY"]
            else:
                os.environ["SERVERLIB_LIBRARY"] = saved

    def test_every_bytes_like_input_gives_the_same_frame(self):
        payload = bytes(range(50))
        with LIB.processor() as pp, LIB.encryptor(KEY[:16]) as enc:
            expected = pp.frame(4, payload, enc)
            for kind in (bytearray, memoryview, lambda b: memoryview(b"xx" + b)[2:]):
                with self.subTest(kind=kind):
                    self.assertEqual(pp.frame(4, kind(payload), enc), expected)
                    self.assertEqual([p.type for p in pp.feed(kind(expected))], [4])

    def test_datagrams_carry_their_sender_both_ways(self):
        # The system's own socket on the other side checks the byte order.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(30)
        probe.bind((LOOPBACK, 0))
        with probe, LIB.socket(serverlib.PROTOCOL_UDP) as s:
            self.assertEqual(s.send_to(b"hello", LOOPBACK, probe.getsockname()[1]), 5)
            data, sender = probe.recvfrom(64)
            self.assertEqual((data, sender), (b"hello", (LOOPBACK, s.local_port)))
            probe.sendto(b"0123456789", sender)
            probe.sendto(b"whole", sender)
            with self.assertRaises(serverlib.SocketError) as caught:
                s.receive_from(4)
            self.assertEqual(caught.exception.errno, errno.EMSGSIZE)
            self.assertEqual(s.receive_from(5), (b"whole", probe.getsockname()))
        client, server = loopback_pair()
        with client, server, self.assertRaises(serverlib.SocketError) as caught:
            client.send_to(b"x", LOOPBACK, 9)
        self.assertEqual(caught.exception.errno, errno.EOPNOTSUPP)

    def test_listening_on_port_zero_reports_the_bound_port(self):
        with LIB.socket() as listener:
            listener.listen(LOOPBACK, 0)
            port = listener.local_port
            self.assertGreater(port, 0)
            probe = socket.create_connection((LOOPBACK, port), timeout=30)
            with listener.accept() as accepted:
                self.assertGreaterEqual(accepted.fileno(), 0)
                probe.sendall(b"ping")
                self.assertEqual(accepted.receive(4), b"ping")
            probe.close()


class Families(unittest.TestCase):
    """The thread, pool and mutex wrappers doing their work."""

    def test_a_thread_stops_when_asked_and_join_returns(self):
        ticks = []

        def work():
            while not thread.join_requested:
                ticks.append(1)
                LIB.sleep(1)

        with LIB.thread(work) as thread:
            thread.start()
            self.assertTrue(thread.running)
            while not ticks:
                LIB.sleep(1)
            thread.request_join()
            thread.join()
            self.assertFalse(thread.running)

    def test_pool_tasks_return_their_results_and_queue_more(self):
        with LIB.thread_pool(3) as pool:
            inner = []

            def outer(i):
                inner.append(pool.queue(lambda: i * 10))
                return i

            futures = [pool.queue(outer, i) for i in range(20)]
            self.assertEqual([f.result(timeout=60) for f in futures], list(range(20)))
            self.assertEqual(sorted(f.result(timeout=60) for f in inner), [i * 10 for i in range(20)])

    def test_a_mutex_keeps_an_update_whole(self):
        counter = [0]
        mutex = LIB.mutex()

        def add():
            for _ in range(2000):
                with mutex:
                    value = counter[0]
                    if value % 100 == 0:
                        LIB.sleep(0)  # let the others run inside the window
                    counter[0] = value + 1

        threads = [threading.Thread(target=add) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        mutex.close()
        self.assertEqual(counter[0], 8000)

    def test_select_sees_data_and_end_of_stream(self):
        client, server = loopback_pair()
        with client, server:
            self.assertEqual(server.select(), (False, True, False))
            client.send_all(b"abc")
            client.disconnect()
            for _ in range(1000):
                if server.select()[0]:
                    break
                LIB.c.thread_sleep(1)
            self.assertEqual(server.receive(16), b"abc")
            self.assertEqual(server.receive(16), b"")


class Readme(unittest.TestCase):
    def test_the_python_example_runs(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as f:
            section = f.read().split("\n## A Python host\n")[1].split("\n## ")[0]
        blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
        self.assertEqual(len(blocks), 1)
        env = dict(os.environ, SERVERLIB_LIBRARY=LIB.c._name,
                   PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                           "bindings", "python"))
        run = subprocess.run([sys.executable, "-c", blocks[0]], env=env, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "1 b'hello'\n2 b'secret'\n")


def closed_port():
    probe = socket.socket()
    probe.bind((LOOPBACK, 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class NullHandles(unittest.TestCase):
    """The flat calls with a handle of 0, where serverlib.h says 0 is accepted."""

    FIELDS = ["Type", "Length", "AudioRunNumber", "AudioSource", "AudioCodec", "AudioQuality",
              "AudioDestCount"]

    def test_package_getters_return_zero(self):
        c = LIB.c
        for field in self.FIELDS:
            with self.subTest(field=field):
                self.assertEqual(getattr(c, "package_get" + field)(0), 0)
        self.assertEqual(c.package_getAudioDest(0, 0), 0)
        self.assertEqual(c.package_getAudioDestType(0, 0), 0)
        self.assertEqual(c.package_getAudioData(0, ctypes.create_string_buffer(16)), 0)

    def test_copies_out_report_zero_length(self):
        for name in ("package_getFrame", "package_getData"):
            with self.subTest(name=name):
                length = ctypes.c_uint32(12345)
                getattr(LIB.c, name)(0, ctypes.create_string_buffer(16), ctypes.byref(length))
                self.assertEqual(length.value, 0)

    def test_setters_and_deletes_ignore_zero(self):
        c = LIB.c
        for field in self.FIELDS:
            getattr(c, "package_set" + field)(0, 1)
        c.package_setAudioDest(0, 0, 1)
        c.package_setAudioDestType(0, 0, 1)
        c.package_setFrame(0, b"\x01\x00\x00", 3)
        c.package_setData(0, b"x", 1)
        c.package_setAudioData(0, b"x", 1)
        with LIB.encryptor(KEY[:16]) as enc:
            c.package_encrypt(0, enc.handle)
            c.package_decrypt(0, enc.handle)
        c.package_clearEncrypted(0)
        c.sock_delete(0)
        c.crypt_aes_destroy(0)
        c.server_delete(0)
        c.client_delete(0)
        with LIB.processor() as pp:
            c.pproc_freePackage(pp.handle, 0)
        # pproc_delete walked the free lists: a null linked in would crash it


if __name__ == "__main__":
    LIB = serverlib.Library(library_path())
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if not os.path.isfile(a)])

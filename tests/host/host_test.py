"""The library as a host program meets it: loaded with ctypes, called only
through its plain exported names with 64-bit handles, over a real loopback
TCP connection.

The library's path comes from the SERVERLIB_LIBRARY environment variable or
the first command-line argument that names a file.
"""

import ctypes
import os
import random
import socket
import sys
import threading
import unittest

H = ctypes.c_int64  # every object handle
U32 = ctypes.c_uint32
I32 = ctypes.c_int32
BYTES = ctypes.c_char_p
U32P = ctypes.POINTER(ctypes.c_uint32)
PROTOCOL_TCP = 1
LOOPBACK = b"127.0.0.1"

SIGNATURES = {
    "pproc_create": (H, []),
    "pproc_delete": (None, [H]),
    "pproc_incoming": (None, [H, BYTES, U32]),
    "pproc_nextPackage": (H, [H]),
    "pproc_allocPackage": (H, [H, U32]),
    "pproc_freePackage": (None, [H, H]),
    "package_getFrame": (None, [H, ctypes.c_void_p, U32P]),
    "package_getData": (None, [H, ctypes.c_void_p, U32P]),
    "package_setFrame": (None, [H, BYTES, U32]),
    "package_setData": (None, [H, BYTES, U32]),
    "package_setAudioData": (None, [H, BYTES, U32]),
    "package_getAudioData": (U32, [H, ctypes.c_void_p]),
    "package_setAudioDest": (None, [H, U32, U32]),
    "package_getAudioDest": (U32, [H, U32]),
    "package_setAudioDestType": (None, [H, U32, U32]),
    "package_getAudioDestType": (U32, [H, U32]),
    "package_encrypt": (None, [H, H]),
    "package_decrypt": (None, [H, H]),
    "package_clearEncrypted": (None, [H]),
    "crypt_aes_create": (H, [I32, I32]),
    "crypt_aes_destroy": (None, [H]),
    "crypt_aes_setEncryptKey": (None, [H, BYTES]),
    "crypt_aes_setDecryptKey": (None, [H, BYTES]),
    "sock_create": (H, [I32]),
    "sock_listen": (I32, [H, BYTES, ctypes.c_uint16]),
    "sock_connect": (I32, [H, BYTES, ctypes.c_uint16]),
    "sock_accept": (H, [H]),
    "sock_send": (I32, [H, ctypes.c_void_p, U32]),
    "sock_receive": (I32, [H, ctypes.c_void_p, U32]),
    "sock_disconnect": (None, [H]),
    "sock_delete": (None, [H]),
    "server_create": (H, []),
    "server_delete": (None, [H]),
    "client_create": (H, []),
    "client_delete": (None, [H]),
}
FIELDS = ["Type", "Length", "AudioRunNumber", "AudioSource", "AudioCodec", "AudioQuality", "AudioDestCount"]
for field in FIELDS:
    SIGNATURES["package_get" + field] = (U32, [H])
    SIGNATURES["package_set" + field] = (None, [H, U32])


def load_library():
    path = os.environ.get("SERVERLIB_LIBRARY")
    if not path:
        path = next((a for a in sys.argv[1:] if os.path.isfile(a)), "build/libserverlib.so")
    lib = ctypes.CDLL(os.path.abspath(path))
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


LIB = None
KEY = bytes(range(100, 132))  # the first 16 bytes for 128-bit keys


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
            limit = 4000 if self.encrypted else 30000
            self.payload = rng.randbytes(rng.choice([0, 1, 15, 16, 17, rng.randrange(limit)]))
            self.payload_length = len(self.payload)

    def compose(self, pp, cipher):
        """The send road: a package filled in the documented order, then its frame."""
        pack = LIB.pproc_allocPackage(pp, 3 + self.payload_length)
        LIB.package_setType(pack, self.type)
        if self.audio:
            LIB.package_setAudioRunNumber(pack, self.run)
            LIB.package_setAudioSource(pack, self.source)
            LIB.package_setAudioCodec(pack, self.codec)
            LIB.package_setAudioQuality(pack, self.quality)
            LIB.package_setAudioDestCount(pack, len(self.dests))
            for i, (ident, kind) in enumerate(self.dests):
                LIB.package_setAudioDest(pack, i, ident)
                LIB.package_setAudioDestType(pack, i, kind)
            LIB.package_setAudioData(pack, self.sound, len(self.sound))
            LIB.package_setLength(pack, self.payload_length)
            if not self.encrypted:
                LIB.package_clearEncrypted(pack)
        else:
            LIB.package_setData(pack, self.payload, len(self.payload))
        if self.encrypted:
            LIB.package_encrypt(pack, cipher)
        frame = ctypes.create_string_buffer(32768)
        length = U32(0)
        LIB.package_getFrame(pack, frame, ctypes.byref(length))
        LIB.pproc_freePackage(pp, pack)
        return frame.raw[: length.value]

    def check(self, test, pack, cipher):
        """The receive road: decrypt if the protocol says so, then read every field."""
        if self.encrypted:
            LIB.package_decrypt(pack, cipher)
        test.assertEqual(LIB.package_getType(pack), self.type)
        test.assertEqual(LIB.package_getLength(pack), self.payload_length)
        if self.audio:
            test.assertEqual(LIB.package_getAudioRunNumber(pack), self.run)
            test.assertEqual(LIB.package_getAudioSource(pack), self.source)
            test.assertEqual(LIB.package_getAudioCodec(pack), self.codec)
            test.assertEqual(LIB.package_getAudioQuality(pack), self.quality)
            test.assertEqual(LIB.package_getAudioDestCount(pack), len(self.dests))
            got = [(LIB.package_getAudioDest(pack, i), LIB.package_getAudioDestType(pack, i))
                   for i in range(len(self.dests))]
            test.assertEqual(got, self.dests)
            sound = ctypes.create_string_buffer(32768)
            n = LIB.package_getAudioData(pack, sound)
            test.assertEqual(sound.raw[:n], self.sound)
        else:
            data = ctypes.create_string_buffer(32768)
            length = U32(0)
            LIB.package_getData(pack, data, ctypes.byref(length))
            test.assertEqual(data.raw[: length.value], self.payload)


def cipher(direction):
    handle = LIB.crypt_aes_create(128, 128)
    direction(handle, KEY[:16])
    return handle


def send_all(sock, frame):
    """sock_send may take fewer bytes than offered; the host sends the rest."""
    buf = ctypes.create_string_buffer(frame, len(frame))
    sent = 0
    while sent < len(frame):
        n = LIB.sock_send(sock, ctypes.byref(buf, sent), len(frame) - sent)
        if n <= 0:
            raise OSError("sock_send returned %d" % n)
        sent += n


def loopback_pair():
    """A connected pair of library sockets on an ephemeral loopback port."""
    listener = LIB.sock_create(PROTOCOL_TCP)
    for _ in range(20):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        if LIB.sock_listen(listener, LOOPBACK, port) == 0:
            break
    else:
        raise OSError("no free loopback port")
    client = LIB.sock_create(PROTOCOL_TCP)
    accepted = []
    acceptor = threading.Thread(target=lambda: accepted.append(LIB.sock_accept(listener)))
    acceptor.start()
    result = LIB.sock_connect(client, LOOPBACK, port)
    acceptor.join(timeout=30)
    LIB.sock_delete(listener)
    if result != 0 or not accepted:
        raise OSError("loopback connection failed: %d" % result)
    return client, accepted[0]


class Roads(unittest.TestCase):
    def test_messages_cross_loopback_intact(self):
        rng = random.Random(6)
        messages = [Message(rng, i) for i in range(120)]
        sender, receiver = loopback_pair()
        enc = cipher(LIB.crypt_aes_setEncryptKey)
        dec = cipher(LIB.crypt_aes_setDecryptKey)
        out_pp = LIB.pproc_create()
        in_pp = LIB.pproc_create()
        failure = []

        def send():
            try:
                for m in messages:
                    send_all(sender, m.compose(out_pp, enc))
            except Exception as e:  # reported by the receiving side
                failure.append(e)
            finally:
                LIB.sock_disconnect(sender)

        thread = threading.Thread(target=send, daemon=True)
        thread.start()
        chunk = ctypes.create_string_buffer(20000)
        sizes = [1, 2, 3, 5, 17, 100, 1000, 4096, 8192, 8193, 20000]
        received = 0
        while True:
            n = LIB.sock_receive(receiver, chunk, rng.choice(sizes))
            if n <= 0:
                break
            LIB.pproc_incoming(in_pp, chunk.raw[:n], n)
            while True:
                pack = LIB.pproc_nextPackage(in_pp)
                if pack == 0:
                    break
                self.assertLess(received, len(messages))
                with self.subTest(message=received):
                    messages[received].check(self, pack, dec)
                received += 1
                LIB.pproc_freePackage(in_pp, pack)
        thread.join(timeout=60)
        self.assertEqual(failure, [])
        self.assertEqual(n, 0)  # the sender closed in order
        self.assertEqual(received, len(messages))
        for handle in (sender, receiver):
            LIB.sock_delete(handle)
        for handle in (enc, dec):
            LIB.crypt_aes_destroy(handle)
        LIB.pproc_delete(out_pp)
        LIB.pproc_delete(in_pp)


class NullHandles(unittest.TestCase):
    def test_package_getters_return_zero(self):
        for field in FIELDS:
            with self.subTest(field=field):
                self.assertEqual(getattr(LIB, "package_get" + field)(0), 0)
        self.assertEqual(LIB.package_getAudioDest(0, 0), 0)
        self.assertEqual(LIB.package_getAudioDestType(0, 0), 0)
        self.assertEqual(LIB.package_getAudioData(0, ctypes.create_string_buffer(16)), 0)

    def test_copies_out_report_zero_length(self):
        for name in ("package_getFrame", "package_getData"):
            with self.subTest(name=name):
                length = U32(12345)
                getattr(LIB, name)(0, ctypes.create_string_buffer(16), ctypes.byref(length))
                self.assertEqual(length.value, 0)

    def test_setters_and_deletes_ignore_zero(self):
        for field in FIELDS:
            getattr(LIB, "package_set" + field)(0, 1)
        LIB.package_setAudioDest(0, 0, 1)
        LIB.package_setAudioDestType(0, 0, 1)
        LIB.package_setFrame(0, b"\x01\x00\x00", 3)
        LIB.package_setData(0, b"x", 1)
        LIB.package_setAudioData(0, b"x", 1)
        enc = cipher(LIB.crypt_aes_setEncryptKey)
        LIB.package_encrypt(0, enc)
        LIB.package_decrypt(0, enc)
        LIB.crypt_aes_destroy(enc)
        LIB.package_clearEncrypted(0)
        LIB.sock_delete(0)
        LIB.crypt_aes_destroy(0)
        LIB.server_delete(0)
        LIB.client_delete(0)
        pp = LIB.pproc_create()
        LIB.pproc_freePackage(pp, 0)
        LIB.pproc_delete(pp)  # walks the free lists: a null linked in would crash it


if __name__ == "__main__":
    LIB = load_library()
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if not os.path.isfile(a)])

"""serverlib for Python hosts: the plain C interface through ctypes.

    import serverlib
    lib = serverlib.Library()             # or Library("build/libserverlib.so")
    with lib.processor() as pp, lib.decryptor(key) as dec:
        for pack in pp.feed(chunk):       # every package the chunk completed
            pack.decrypt(dec)
            handle(pack.type, pack.data())

`Library.c` is the loaded library with the C types of every plain export
declared (SIGNATURES), for calls the wrappers below leave out (threads,
mutexes, thread pools, server and client records). The wrappers hold a
handle and the library, nothing else: a Package is valid while its
processor lends it out, and the getters copy into fresh bytes. Processors,
ciphers and sockets release their handle on close(), at the end of a with
block, or when collected. The contracts are those of serverlib.h.
"""

import ctypes

HANDLE = ctypes.c_int64  # PTR64: an object's address, 0 for none
U8P = ctypes.c_void_p    # BYTE*: bytes, a ctypes buffer or byref(buffer, offset)
U16 = ctypes.c_uint16
U32 = ctypes.c_uint32
I32 = ctypes.c_int32
U32P = ctypes.POINTER(ctypes.c_uint32)
STRING = ctypes.c_char_p
THREADPROC = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

PPROC_ALLOCSIZE = 8192
PPOOL_MAXSIZE = 32768
MAX_TASKS = 128
SOCKRESULT_OK = 0
SOCKRESULT_NO_DESCRIPTOR = -1
SOCKRESULT_ADDRESS = -2
SOCKRESULT_REFUSED = -3
PROTOCOL_NONE, PROTOCOL_TCP, PROTOCOL_UDP = 0, 1, 2
(PRIORITY_TIME_CRITICAL, PRIORITY_HIGHEST, PRIORITY_ABOVE_NORMAL, PRIORITY_NORMAL,
 PRIORITY_BELOW_NORMAL, PRIORITY_LOWEST, PRIORITY_IDLE) = range(7)

_PACKAGE_FIELDS = ("Type", "Length", "AudioRunNumber", "AudioSource", "AudioCodec",
                   "AudioQuality", "AudioDestCount")

# name: (restype, argtypes), as serverlib.h declares them.
SIGNATURES = {
    "package_getAudioDest": (U32, [HANDLE, U32]),
    "package_setAudioDest": (None, [HANDLE, U32, U32]),
    "package_getAudioDestType": (U32, [HANDLE, U32]),
    "package_setAudioDestType": (None, [HANDLE, U32, U32]),
    "package_setFrame": (None, [HANDLE, U8P, U32]),
    "package_setData": (None, [HANDLE, U8P, U32]),
    "package_setAudioData": (None, [HANDLE, U8P, U32]),
    "package_getFrame": (None, [HANDLE, U8P, U32P]),
    "package_getData": (None, [HANDLE, U8P, U32P]),
    "package_getAudioData": (U32, [HANDLE, U8P]),
    "package_encrypt": (None, [HANDLE, HANDLE]),
    "package_decrypt": (None, [HANDLE, HANDLE]),
    "package_clearEncrypted": (None, [HANDLE]),
    "pproc_create": (HANDLE, []),
    "pproc_delete": (None, [HANDLE]),
    "pproc_incoming": (None, [HANDLE, U8P, U32]),
    "pproc_nextPackage": (HANDLE, [HANDLE]),
    "pproc_allocPackage": (HANDLE, [HANDLE, U32]),
    "pproc_freePackage": (None, [HANDLE, HANDLE]),
    "crypt_aes_create": (HANDLE, [I32, I32]),
    "crypt_aes_destroy": (None, [HANDLE]),
    "crypt_aes_setEncryptKey": (None, [HANDLE, U8P]),
    "crypt_aes_setDecryptKey": (None, [HANDLE, U8P]),
    "crypt_aes_encrypt": (I32, [HANDLE, U8P, U8P, U32]),
    "crypt_aes_decrypt": (I32, [HANDLE, U8P, U8P, U32]),
    "sock_init": (ctypes.c_int, []),
    "sock_exit": (None, []),
    "sock_create": (HANDLE, [I32]),
    "sock_connect": (I32, [HANDLE, STRING, U16]),
    "sock_listen": (I32, [HANDLE, STRING, U16]),
    "sock_accept": (HANDLE, [HANDLE]),
    "sock_send": (I32, [HANDLE, U8P, U32]),
    "sock_receive": (I32, [HANDLE, U8P, U32]),
    "sock_select": (I32, [HANDLE, U32P, U32P, U32P]),
    "sock_getDescriptor": (I32, [HANDLE]),
    "sock_getLocalPort": (U16, [HANDLE]),
    "sock_disconnect": (None, [HANDLE]),
    "sock_delete": (None, [HANDLE]),
    "server_create": (HANDLE, []),
    "server_delete": (None, [HANDLE]),
    "client_create": (HANDLE, []),
    "client_delete": (None, [HANDLE]),
    "mutex_create": (HANDLE, []),
    "mutex_wait": (None, [HANDLE]),
    "mutex_release": (None, [HANDLE]),
    "mutex_delete": (None, [HANDLE]),
    "thread_create": (HANDLE, [THREADPROC, ctypes.c_void_p]),
    "thread_start": (None, [HANDLE]),
    "thread_requestJoin": (None, [HANDLE]),
    "thread_isRunning": (U32, [HANDLE]),
    "thread_isJoinRequest": (U32, [HANDLE]),
    "thread_join": (None, [HANDLE]),
    "thread_delete": (None, [HANDLE]),
    "thread_setPriority": (None, [HANDLE, I32]),
    "thread_sleep": (None, [U32]),
    "threadpool_create": (HANDLE, [U32]),
    "threadpool_queue": (I32, [HANDLE, THREADPROC, ctypes.c_void_p]),
    "threadpool_delete": (None, [HANDLE]),
    "threadPoolWorker": (None, [ctypes.c_void_p]),
    "serverlib_version": (STRING, []),
}
for _field in _PACKAGE_FIELDS:
    SIGNATURES["package_get" + _field] = (U32, [HANDLE])
    SIGNATURES["package_set" + _field] = (None, [HANDLE, U32])


def load(path=None):
    """The library at `path`, or as the dynamic loader finds libserverlib.so.1
    (rpath, LD_LIBRARY_PATH, ldconfig), with every signature declared."""
    c = ctypes.CDLL(path or "libserverlib.so.1")
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(c, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return c


class SocketError(OSError):
    """A socket call failed; `code` is its result (SOCKRESULT_... or -1)."""

    def __init__(self, call, code):
        super().__init__("%s returned %d" % (call, code))
        self.code = code


class Library:
    """The loaded library and the factories of the wrapped objects."""

    def __init__(self, path=None):
        self.c = load(path)

    def processor(self):
        return Processor(self.c)

    def encryptor(self, key, block_bits=128):
        """A cipher handle keyed for encryption; the key length sets its bits."""
        return Cipher(self.c, key, block_bits, self.c.crypt_aes_setEncryptKey)

    def decryptor(self, key, block_bits=128):
        return Cipher(self.c, key, block_bits, self.c.crypt_aes_setDecryptKey)

    def socket(self, protocol=PROTOCOL_TCP):
        return Socket(self.c, self.c.sock_create(protocol))


class _Owned:
    """Holds a handle and ends it once with the library's `_end` call."""

    _end = None

    def __init__(self, c, handle):
        if handle == 0:
            raise MemoryError("serverlib could not create the object")
        self.c = c
        self.handle = handle

    def close(self):
        if self.handle:
            getattr(self.c, self._end)(self.handle)
            self.handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "handle", 0):
            self.close()


def _field(name):
    def get(self):
        return getattr(self.c, "package_get" + name)(self.handle)

    def put(self, value):
        getattr(self.c, "package_set" + name)(self.handle, value)

    return property(get, put)


class Package:
    """A package lent out by a processor: field properties, bytes getters."""

    type = _field("Type")
    length = _field("Length")  # payload bytes; set it last when composing audio
    run_number = _field("AudioRunNumber")
    source = _field("AudioSource")
    codec = _field("AudioCodec")
    quality = _field("AudioQuality")
    dest_count = _field("AudioDestCount")

    def __init__(self, c, handle):
        self.c = c
        self.handle = handle

    def _room(self):
        # Each copy-out writes at most the payload length plus the header.
        return ctypes.create_string_buffer(self.length + 3)

    def _copy_out(self, getter):
        buf, n = self._room(), U32(0)
        getter(self.handle, buf, ctypes.byref(n))
        return buf.raw[: n.value]

    def frame(self):
        """The frame to send: the encrypted one while the package is marked."""
        return self._copy_out(self.c.package_getFrame)

    def data(self):
        """The payload as received or decrypted."""
        return self._copy_out(self.c.package_getData)

    def audio_data(self):
        buf = self._room()
        n = self.c.package_getAudioData(self.handle, buf)
        return buf.raw[:n]

    def set_frame(self, frame):
        self.c.package_setFrame(self.handle, frame, len(frame))

    def set_data(self, payload):
        self.c.package_setData(self.handle, payload, len(payload))

    def set_audio_data(self, sound):
        self.c.package_setAudioData(self.handle, sound, len(sound))

    def dest(self, index):
        """Destination entry `index` as (id, type)."""
        return (self.c.package_getAudioDest(self.handle, index),
                self.c.package_getAudioDestType(self.handle, index))

    def set_dest(self, index, ident, kind):
        self.c.package_setAudioDest(self.handle, index, ident)
        self.c.package_setAudioDestType(self.handle, index, kind)

    def encrypt(self, cipher):
        self.c.package_encrypt(self.handle, cipher.handle)

    def decrypt(self, cipher):
        self.c.package_decrypt(self.handle, cipher.handle)

    def clear_encrypted(self):
        self.c.package_clearEncrypted(self.handle)


class Processor(_Owned):
    """One connection's package processor. Close it only once every package
    it lent out is back."""

    _end = "pproc_delete"

    def __init__(self, c):
        super().__init__(c, c.pproc_create())

    def feed(self, chunk):
        """Hands the bytes over now; returns an iterator of the packages
        queued, each given back when the loop moves past it."""
        self.c.pproc_incoming(self.handle, chunk, len(chunk))
        return self.packages()

    def packages(self):
        while True:
            handle = self.c.pproc_nextPackage(self.handle)
            if handle == 0:
                return
            try:
                yield Package(self.c, handle)
            finally:
                self.c.pproc_freePackage(self.handle, handle)

    def allocate(self, frame_length):
        """A package for composing; its old bytes and mark are still there.
        Give it back with free()."""
        handle = self.c.pproc_allocPackage(self.handle, frame_length)
        if handle == 0:
            raise MemoryError("no package for %d bytes" % frame_length)
        return Package(self.c, handle)

    def free(self, package):
        self.c.pproc_freePackage(self.handle, package.handle)

    def frame(self, kind, payload, cipher=None):
        """The frame of a plain message, encrypted with `cipher` if given."""
        pack = self.allocate(3 + len(payload))
        try:
            pack.type = kind
            pack.set_data(payload)
            if cipher is not None:
                pack.encrypt(cipher)
            return pack.frame()
        finally:
            self.free(pack)


class Cipher(_Owned):
    """A cipher handle keyed for the one direction it was made for."""

    _end = "crypt_aes_destroy"

    def __init__(self, c, key, block_bits, set_key):
        super().__init__(c, c.crypt_aes_create(8 * len(key), block_bits))
        set_key(self.handle, key)

    def encrypt(self, plaintext):
        """The padded ciphertext; ValueError when the handle refuses."""
        out = ctypes.create_string_buffer(len(plaintext) + 32)
        n = self.c.crypt_aes_encrypt(self.handle, plaintext, out, len(plaintext))
        if n == 0:
            raise ValueError("cipher refused %d bytes" % len(plaintext))
        return out.raw[:n]

    def decrypt(self, ciphertext):
        """The plaintext, or None when the padding or the length is bad."""
        out = ctypes.create_string_buffer(max(len(ciphertext), 1))
        n = self.c.crypt_aes_decrypt(self.handle, ciphertext, out, len(ciphertext))
        return out.raw[:n] if n > 0 else None


def _text(host):
    return host if isinstance(host, bytes) else host.encode()


class Socket(_Owned):
    """A blocking IPv4 socket; failures raise SocketError."""

    _end = "sock_delete"

    def _check(self, call, code):
        if code < 0:
            raise SocketError(call, code)
        return code

    def connect(self, host, port):
        self._check("sock_connect", self.c.sock_connect(self.handle, _text(host), port))

    def listen(self, host, port):
        self._check("sock_listen", self.c.sock_listen(self.handle, _text(host), port))

    def accept(self):
        return Socket(self.c, self.c.sock_accept(self.handle))

    def send(self, data):
        """Bytes taken, possibly fewer than offered."""
        return self._check("sock_send", self.c.sock_send(self.handle, data, len(data)))

    def send_all(self, data):
        buf = ctypes.create_string_buffer(bytes(data), len(data))
        sent = 0
        while sent < len(data):
            n = self.c.sock_send(self.handle, ctypes.byref(buf, sent), len(data) - sent)
            sent += self._check("sock_send", n)

    def receive(self, maxlen=PPROC_ALLOCSIZE):
        """Up to maxlen bytes; b"" at the end of the stream."""
        buf = ctypes.create_string_buffer(maxlen)
        n = self._check("sock_receive", self.c.sock_receive(self.handle, buf, maxlen))
        return buf.raw[:n]

    def select(self):
        """(readable, writable, in error), polled without waiting."""
        flags = [U32(0), U32(0), U32(0)]
        self._check("sock_select", self.c.sock_select(self.handle, *map(ctypes.byref, flags)))
        return tuple(bool(f.value) for f in flags)

    def disconnect(self):
        self.c.sock_disconnect(self.handle)

# SPDX-License-Identifier: MIT
"""serverlib for Python hosts: framing, ciphers, sockets and threads of the
serverlib C library, through ctypes.

    import serverlib
    lib = serverlib.Library()                 # finds libserverlib.so.1
    with lib.processor() as pp, lib.decryptor(key) as dec:
        for pack in pp.feed(chunk):           # every package the chunk completed
            pack.decrypt(dec)                 # DecryptionError if it does not decrypt
            handle(pack.type, pack.data())    # getters return fresh bytes

Finding the library: Library(path) loads that file only, as does the
SERVERLIB_LIBRARY environment setting; otherwise the first that loads of a
libserverlib.so.1 beside this package (a wheel that bundles it), the lib
folders of the install prefix this package sits in, and the system loader.
LibraryNotFound lists every place tried and why each failed, and its `fix`
names the one to fix and how.

Lifetimes, one rule for every object: Processor, Cipher, Socket, Thread,
ThreadPool, Mutex, Server and Client own a handle and end it on close(),
at the end of a with block on the object (but for a Mutex, whose block
holds the lock, as threading.Lock's does), or when the last reference goes
(at once, not at the cycle collector's turn). close() is idempotent and
safe from several threads; a call in flight on another thread finishes
first, and any later call on the object raises ValueError. A Package is
lent by its processor: valid until given back (Processor.free(), the
feed() loop moving on, or Processor.close(), which takes back whatever is
still lent and queued); afterwards every call on it raises ValueError.
After os.fork() the child's copies of threads, pools and mutexes raise
RuntimeError and end nothing: their threads stayed in the parent.

Arguments are checked before the library sees them: buffers are bytes,
bytearray or memoryview (str raises TypeError); keys 16, 24 or 32 bytes,
blocks 128, 192 or 256 bits; payloads within PPOOL_MAXSIZE -
PACKAGE_HEADER_SIZE bytes, encrypted ones within Cipher.max_plaintext;
ports 0..65535; host names without NUL. What the library would refuse
silently raises: a payload that does not fit, a refused encryption
(ValueError), a rejected decryption (DecryptionError), a failed socket
call or accept (SocketError with .code and .errno).

Threads: lib.thread(target, *args) runs target on a thread of the
library's own (start(), request_join(), join(), which raises again what
target raised); lib.thread_pool(n).queue(fn, *args) returns a
concurrent.futures.Future; lib.mutex() is a non-recursive lock, held for
a block by `with m:`. Each keeps the callback the library calls
alive as long as the library may call it. Waits end with Ctrl-C
(KeyboardInterrupt); a socket call a signal interrupts is tried again.

A package shows only bytes of its own message: set_frame() refuses a
header that disagrees with its bytes, `length` cannot be set past what was
written, and allocate() clears the package. Sizes over 32 bits are split
(feed(), send_all()) or refused, never cut. feed_all() reads every package
of a chunk in one call and frame_all() frames many messages in one, for
hosts that count the cost per frame.

__version__ is this package's release, from its VERSION file (the
project's, copied); Library.version is the loaded library's.

Library.c is the loaded library with the C types of every plain export
declared (SIGNATURES), for calls the wrappers leave out; there no check
protects you, and the contracts are those of serverlib.h.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Union

from . import _native
from ._native import (  # noqa: F401  (the C constants and types, for Library.c)
    CRYPT_AES_MAX_BLOCK, CRYPT_AES_MAX_PADDED, CRYPT_AES_MAX_PLAINTEXT, HANDLE, I32, MAX_TASKS,
    PACKAGE_HEADER_SIZE, PPOOL_MAXSIZE, PPOOL_SLACK, PPROC_ALLOCSIZE, PRIORITY_ABOVE_NORMAL,
    PRIORITY_BELOW_NORMAL, PRIORITY_HIGHEST, PRIORITY_IDLE, PRIORITY_LOWEST, PRIORITY_NORMAL,
    PRIORITY_TIME_CRITICAL, PROTOCOL_NONE, PROTOCOL_TCP, PROTOCOL_UDP, SIGNATURES, SOCKRESULT_ADDRESS,
    SOCKRESULT_NO_DESCRIPTOR, SOCKRESULT_OK, SOCKRESULT_REFUSED, STRING, THREADPROC, U8P, U16, U32,
    U32P, LibraryNotFound, Native)
from ._lifetime import Buffer, Owned
from .cipher import Cipher, DecryptionError
from .packages import Message, Package, Processor
from .sockets import Socket, SocketError
from .threads import Mutex, Thread, ThreadPool


def _read_version() -> str:
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "VERSION")) as f:
            return f.read().strip()
    except OSError:
        return "unknown"


__version__: str = _read_version()
_SLEEP_SLICE_MS = 50
"""The release of this binding, from the project's VERSION file."""


def load(path: Union[str, "os.PathLike[str]", None] = None) -> Native:
    """The library as ctypes.CDLL with every signature declared, found as
    Library() finds it."""
    return _native.load(path)


class Server(Owned):
    """A host data-model server record (its fields are for C++ hosts)."""

    _end = "server_delete"
    _what = "server record"

    def __init__(self, c: Native) -> None:
        super().__init__(c, c.server_create())


class Client(Owned):
    """A host data-model client record (its fields are for C++ hosts)."""

    _end = "client_delete"
    _what = "client record"

    def __init__(self, c: Native) -> None:
        super().__init__(c, c.client_create())


class Library:
    """The loaded library and the factories of the wrapped objects.

    Library(path=None) finds the library as the module's manual says
    (help(serverlib)); LibraryNotFound when nothing loads."""

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None) -> None:
        self.c: Native = _native.load(path)

    @property
    def version(self) -> str:
        """The release of the loaded library, "MAJOR.MINOR.PATCH"."""
        _native.missing(self.c, "serverlib_version", "Library.version")
        return str(self.c.serverlib_version().decode())

    def processor(self) -> Processor:
        """A new package processor for one connection."""
        return Processor(self.c)

    def encryptor(self, key: Buffer, block_bits: int = 128) -> Cipher:
        """A cipher keyed for encryption; the key's length (16, 24 or 32
        bytes) sets the key size."""
        return Cipher(self.c, key, block_bits, "encrypt")

    def decryptor(self, key: Buffer, block_bits: int = 128) -> Cipher:
        """A cipher keyed for decryption; the key's length (16, 24 or 32
        bytes) sets the key size."""
        return Cipher(self.c, key, block_bits, "decrypt")

    def socket(self, protocol: int = PROTOCOL_TCP) -> Socket:
        """A new socket: PROTOCOL_TCP, or PROTOCOL_UDP (PROTOCOL_NONE opens
        a datagram socket too)."""
        if protocol not in (PROTOCOL_NONE, PROTOCOL_TCP, PROTOCOL_UDP) or isinstance(protocol, bool):
            raise ValueError("protocol must be PROTOCOL_TCP, PROTOCOL_UDP or PROTOCOL_NONE, not %r" % (protocol,))
        return Socket(self.c, self.c.sock_create(protocol))

    def thread(self, target: Callable[..., object], *args: Any) -> Thread:
        """A Thread that will run target(*args) once started."""
        return Thread(self.c, target, args)

    def thread_pool(self, size: int) -> ThreadPool:
        """A ThreadPool of `size` workers (fewer if the system refuses some)."""
        return ThreadPool(self.c, size)

    def mutex(self) -> Mutex:
        """A new non-recursive Mutex."""
        return Mutex(self.c)

    def server(self) -> Server:
        """A new Server record."""
        return Server(self.c)

    def client(self) -> Client:
        """A new Client record."""
        return Client(self.c)

    def sleep(self, ms: int) -> None:
        """Sleeps ms milliseconds on the library's clock; 0 yields briefly.
        Ctrl-C ends it: it sleeps in slices, Python's signal handlers
        running between them."""
        if isinstance(ms, bool) or not isinstance(ms, int) or not 0 <= ms <= 0xFFFFFFFF:
            raise ValueError("ms must be an int in 0..%d" % 0xFFFFFFFF)
        while True:
            self.c.thread_sleep(min(ms, _SLEEP_SLICE_MS))
            ms -= _SLEEP_SLICE_MS
            if ms <= 0:
                return


__all__ = [
    "Library", "load", "LibraryNotFound", "Processor", "Package", "Message", "Buffer", "Cipher", "DecryptionError", "Socket",
    "SocketError", "Thread", "ThreadPool", "Mutex", "Server", "Client", "__version__",
    "PPROC_ALLOCSIZE", "PPOOL_MAXSIZE", "MAX_TASKS", "PACKAGE_HEADER_SIZE", "PPOOL_SLACK",
    "CRYPT_AES_MAX_BLOCK", "CRYPT_AES_MAX_PADDED", "CRYPT_AES_MAX_PLAINTEXT", "SOCKRESULT_OK",
    "SOCKRESULT_NO_DESCRIPTOR", "SOCKRESULT_ADDRESS", "SOCKRESULT_REFUSED", "PROTOCOL_NONE",
    "PROTOCOL_TCP", "PROTOCOL_UDP", "PRIORITY_TIME_CRITICAL", "PRIORITY_HIGHEST", "PRIORITY_ABOVE_NORMAL",
    "PRIORITY_NORMAL", "PRIORITY_BELOW_NORMAL", "PRIORITY_LOWEST", "PRIORITY_IDLE", "SIGNATURES",
]

# help(serverlib) and tracebacks name the classes where users find them.
for _cls in (LibraryNotFound, Processor, Package, Cipher, DecryptionError, Socket, SocketError, Thread,
             ThreadPool, Mutex):
    _cls.__module__ = __name__

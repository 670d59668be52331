# SPDX-License-Identifier: MIT
"""What every wrapper shares: a handle ended exactly once, whatever the
threads do, and the checks that keep wrong arguments away from the library.

Calls that never wait run under the wrapper's lock with the GIL held
(Library.c._held), so close() cannot come between checking the handle and
the call. Calls that may wait (a socket's receive, a join) are counted
instead: close() marks the object closed at once (any later call raises
ValueError) and the handle ends when the last such call returns, so
closing from one thread while another waits inside the library never frees
memory under it.
"""

import threading


class Owned:
    """A handle of the library and the C call that ends it (`_end`)."""

    _end = None
    _what = "object"

    def __init__(self, c, handle):
        if not handle:
            raise MemoryError("serverlib could not create the %s (out of memory)" % self._what)
        self.c = c
        self._f = c._held
        self._handle = handle
        self._lock = threading.Lock()
        self._users = 0
        self._closed = False

    @property
    def handle(self):
        """The PTR64 handle for calls through Library.c; 0 once closed."""
        return 0 if self._closed else self._handle

    @property
    def closed(self):
        """True once close() was called."""
        return self._closed

    def _open(self):
        """The handle; ValueError once closed. Call it holding self._lock."""
        if self._closed:
            raise ValueError("this serverlib %s is closed" % self._what)
        return self._handle

    def _held(self, name, *args):
        """The non-waiting call `name` on the handle, under the lock."""
        with self._lock:
            return getattr(self._f, name)(self._open(), *args)

    def _enter(self):
        """The handle, counted as in use until _leave(); ValueError once closed."""
        with self._lock:
            if self._closed:
                raise ValueError("this serverlib %s is closed" % self._what)
            self._users += 1
        return self._handle

    def _leave(self):
        with self._lock:
            self._users -= 1
            last = self._closed and self._users == 0
        if last:
            self._release(self._handle)

    def close(self):
        """Ends the handle; safe to call again and from several threads."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._users:
                return  # the last call in flight ends it
        self._release(self._handle)

    def _release(self, handle):
        getattr(self.c, self._end)(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_lock", None) is not None:
            self.close()

    def __repr__(self):
        state = "closed" if self._closed else "handle=%#x" % self._handle
        return "<serverlib.%s %s>" % (type(self).__name__, state)


def as_bytes(value, what):
    """`value` as bytes for a const buffer: bytes as they are, bytearray and
    memoryview copied; anything else (str above all) raises TypeError."""
    if type(value) is bytes:
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        raise TypeError("%s must be bytes-like, not str; encode it first (text.encode())" % what)
    raise TypeError("%s must be bytes, bytearray or memoryview, not %s" % (what, type(value).__name__))


def as_count(value, what, low, high):
    """`value` as an int in [low, high], else TypeError or ValueError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must lie in %d..%d, not %d" % (what, low, high, value))
    return value


def as_host(host):
    """A host name or dotted address as the bytes the library reads."""
    if isinstance(host, str):
        host = host.encode("idna" if not host.isascii() else "ascii")
    elif not isinstance(host, (bytes, bytearray)):
        raise TypeError("host must be str or bytes, not %s" % type(host).__name__)
    if b"\0" in host:
        raise ValueError("host must not contain a NUL character")
    return bytes(host)

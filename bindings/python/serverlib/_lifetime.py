# SPDX-License-Identifier: MIT
"""What every wrapper shares: a handle ended exactly once, whatever the
threads do, and the checks that keep wrong arguments away from the library.

A wrapper keeps its handle in a Live object, whose end runs when the last
reference to it goes: CPython's reference count makes that happen once and
at once. close() drops the wrapper's reference; a call in flight holds its
own (a local variable) until it returns, and so does every Package on the
handle of its processor. Closing from one thread while another waits in
the library, or reads a package, therefore never frees memory under it,
and no call takes a lock.

A fork copies only the forking thread. Objects tied to other threads (the
library's threads and pools, mutexes another thread may hold) are
disarmed in the child: they refuse every call with RuntimeError and end
nothing when dropped, so the child exits without waiting for threads it
does not have.
"""

from __future__ import annotations

import os
import weakref
from typing import Any, Callable, ClassVar, List, Optional, Tuple, TypeVar, Union

from ._native import HANDLE, Native

Buffer = Union[bytes, bytearray, memoryview]
"""What the wrappers take as bytes."""

_Self = TypeVar("_Self", bound="Owned")


class Live:
    """A library handle, as the c_int64 the calls take, and the call that
    ends it, run when this object goes."""

    __slots__ = ("c", "_end", "forked", "__weakref__")

    def __init__(self, value: int, end: Optional[Callable[[HANDLE], object]]) -> None:
        self.c = HANDLE(value)
        self._end = end
        self.forked = False

    def __del__(self) -> None:
        end, self._end = self._end, None
        if end is not None:
            end(self.c)


_TIED: "weakref.WeakSet[Live]" = weakref.WeakSet()  # handles a fork disarms


def _disarm_in_child() -> None:
    for live in list(_TIED):
        live._end = None
        live.forked = True


os.register_at_fork(after_in_child=_disarm_in_child)


class Owned:
    """A handle of the library and the C call that ends it (`_end`), under
    the package's one lifetime rule (help(serverlib))."""

    _end: ClassVar[str] = ""
    _what: ClassVar[str] = "object"
    _tied: ClassVar[bool] = False  # made for several threads: disarmed by a fork

    def __init__(self, c: Native, handle: int, end: Optional[Callable[[HANDLE], object]] = None) -> None:
        if not handle:
            raise MemoryError("serverlib could not create the %s (out of memory)" % self._what)
        self.c = c
        self._f = c._held
        self._live: Optional[Live] = Live(handle, end or getattr(c, self._end))
        self._value = handle
        if self._tied:
            _TIED.add(self._live)

    @property
    def handle(self) -> int:
        """The PTR64 handle for calls through Library.c; 0 once closed."""
        return 0 if self._live is None else self._value

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._live is None

    def _open(self) -> Live:
        """The live handle, to keep in a local variable for the call;
        ValueError once closed, RuntimeError in a forked child."""
        live = self._live
        if live is None:
            raise ValueError("this serverlib %s is closed" % self._what)
        if live.forked:
            raise RuntimeError("this serverlib %s was made before os.fork(); it belongs to the parent's "
                               "threads, make a new one in the child" % self._what)
        return live

    def _held(self, name: str, *args: Any) -> Any:
        """The non-waiting call `name` on the handle."""
        live = self._open()
        return getattr(self._f, name)(live.c, *args)

    def close(self) -> None:
        """Ends the handle; safe to call again and from several threads."""
        self._live = None

    def __enter__(self: _Self) -> _Self:
        self._open()  # a closed object cannot start a block
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._live is None else "handle=%#x" % self._value
        return "<serverlib.%s %s>" % (type(self).__name__, state)


def as_bytes(value: object, what: str) -> bytes:
    """`value` as bytes for a const buffer: bytes as they are, bytearray and
    memoryview copied; anything else (str above all) raises TypeError."""
    if type(value) is bytes:
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        raise TypeError("%s must be bytes-like, not str; encode it first (text.encode())" % what)
    raise TypeError("%s must be bytes, bytearray or memoryview, not %s" % (what, type(value).__name__))


def as_count(value: object, what: str, low: int, high: int) -> int:
    """`value` as an int in [low, high], else TypeError or ValueError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must lie in %d..%d, not %d" % (what, low, high, value))
    return value


def as_host(host: Union[str, bytes, bytearray]) -> bytes:
    """A host name or dotted address as the bytes the library reads."""
    if isinstance(host, str):
        host = host.encode("idna" if not host.isascii() else "ascii")
    elif not isinstance(host, (bytes, bytearray)):
        raise TypeError("host must be str or bytes, not %s" % type(host).__name__)
    if b"\0" in host:
        raise ValueError("host must not contain a NUL character")
    return bytes(host)


_T = TypeVar("_T")
Scratch = Tuple[Any, Any, Any]
_SPARE: List[Scratch] = []  # copy-out buffers no call holds


def borrow() -> Scratch:
    """A copy-out buffer (room for any package, cipher text or datagram)
    and the length the library reports into, as (buffer, length, pointer),
    held by the caller alone until back(): no other thread, and no signal
    handler that runs between a copy into it and the slice out of it, can
    write into it meanwhile."""
    try:
        return _SPARE.pop()
    except IndexError:
        import ctypes
        from ._native import COPY_ROOM, U32
        got = U32()
        return (ctypes.c_char * COPY_ROOM)(), got, ctypes.pointer(got)


def back(tools: Scratch, result: _T) -> _T:
    """Gives the borrowed buffer back, passing `result` through."""
    _SPARE.append(tools)
    return result

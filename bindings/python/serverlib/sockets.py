# SPDX-License-Identifier: MIT
"""Blocking IPv4 sockets. Every failure raises SocketError with the
library's result code and the system's errno, read right after the call.
A call a signal interrupts is tried again once Python has run the signal's
handler, so Ctrl-C (KeyboardInterrupt) ends a wait and any other signal
does not."""

from __future__ import annotations

import ctypes
import errno as _errno
import ipaddress
import os
from typing import Any, Tuple, Union

from . import _native as n
from ._lifetime import Buffer, Owned, as_bytes, as_count, as_host, back, borrow

RECEIVE_ROOM = 0x10000  # the most one receive() returns: any datagram whole, a stream in parts
MAX_DATAGRAM = 65507  # an IPv4 UDP payload: 65535 less the IP and UDP headers


def _ipv4(address: str) -> int:
    """Dotted IPv4 text as the host-order number the library takes."""
    if not isinstance(address, str):
        raise TypeError("address must be dotted IPv4 text, not %s" % type(address).__name__)
    try:
        return int(ipaddress.IPv4Address(address))
    except ipaddress.AddressValueError:
        raise ValueError("address must be dotted IPv4 text such as '127.0.0.1', not %r" % address) from None


class SocketError(OSError):
    """A socket call failed. `code` is its result (a SOCKRESULT_ code or -1),
    `errno` the system's reason (None when the library gives none)."""

    def __init__(self, call: str, code: int, err: int = 0) -> None:
        if err:
            super().__init__(err, "%s returned %d: %s" % (call, code, os.strerror(err)))
        else:
            super().__init__("%s returned %d" % (call, code))
        self.call = call
        self.code = code


def _call(fn: Any, *args: Any) -> Tuple[Any, int]:
    """fn(*args) and the errno it left. A signal handler may run between the
    call and reading its errno; its own calls here give back what they found."""
    outer = ctypes.set_errno(0)
    result = fn(*args)
    return result, ctypes.set_errno(outer)


def _has_descriptor(c: Any, h: int) -> bool:
    if getattr(c, "sock_getDescriptor", None) is not None:
        return bool(c.sock_getDescriptor(h) >= 0)
    # Libraries before sock_getDescriptor: a new connection is writable at
    # once, the record of a failed accept never is.
    flags = [n.U32(), n.U32(), n.U32()]
    return bool(c.sock_select(h, *map(ctypes.byref, flags)) > 0)


class Socket(Owned):
    """A blocking IPv4 socket from Library.socket() or accept()."""

    _end = "sock_delete"
    _what = "socket"

    def _run(self, name: str, *args: Any) -> int:
        """The library call `name` on this socket, again while a signal
        interrupts it; SocketError when it fails."""
        fn = getattr(self.c, name)
        while True:
            live = self._open()
            result, err = _call(fn, live.c, *args)
            if result >= 0:
                return int(result)
            if err != _errno.EINTR:
                raise SocketError(name, result, err)

    def connect(self, host: Union[str, bytes], port: int) -> None:
        """Connects to host (a name or dotted address) and port, 0..65535."""
        self._run("sock_connect", as_host(host), as_count(port, "port", 0, 65535))

    def listen(self, host: Union[str, bytes], port: int) -> None:
        """Binds to host and port (0: the system picks one, see local_port)
        and listens."""
        self._run("sock_listen", as_host(host), as_count(port, "port", 0, 65535))

    def accept(self) -> Socket:
        """Waits for a connection and returns its Socket; SocketError when
        accepting fails."""
        while True:
            live = self._open()
            new, err = _call(self.c.sock_accept, live.c)
            if not new:
                raise MemoryError("no socket record for the connection (out of memory)")
            if _has_descriptor(self.c, new):
                return Socket(self.c, new)
            self.c.sock_delete(new)  # a failed accept still makes a record
            if err != _errno.EINTR:
                raise SocketError("sock_accept", -1, err)

    def send(self, data: Buffer) -> int:
        """Sends some of the bytes; returns how many were taken, possibly
        fewer than offered (at most 2**30 a call)."""
        data = as_bytes(data, "data")
        if len(data) <= n.CALL_MAX:
            return self._run("sock_send", data, len(data))
        return self._send_from(data, 0)

    def _send_from(self, data: bytes, start: int) -> int:
        """One send of data[start:], at most CALL_MAX bytes, without a copy."""
        base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0
        size = min(len(data) - start, n.CALL_MAX)
        return self._run("sock_send", (ctypes.c_char * size).from_address(base + start), size)

    def send_all(self, data: Buffer) -> None:
        """Sends every byte, looping over partial sends."""
        data = as_bytes(data, "data")
        sent = self.send(data)
        while sent < len(data):
            sent += self._send_from(data, sent)

    def receive(self, maxlen: int = n.PPROC_ALLOCSIZE) -> bytes:
        """Up to maxlen bytes as they arrive (at most RECEIVE_ROOM); b"" at
        the end of the stream."""
        as_count(maxlen, "maxlen", 1, 0x7FFFFFFF)
        size = min(maxlen, RECEIVE_ROOM)
        tools = borrow()
        buf = tools[0]
        got = self._run("sock_receive", buf, size)
        return back(tools, buf[:got])  # type: ignore[no-any-return]

    def send_to(self, data: Buffer, address: str, port: int) -> int:
        """Sends the bytes as one datagram to address (dotted IPv4 text) and
        port; returns how many were sent. Datagram sockets only; ValueError
        for an address that is not dotted IPv4 or a datagram over
        MAX_DATAGRAM bytes."""
        n.missing(self.c, "sock_sendTo", "Socket.send_to()")
        data = as_bytes(data, "data")
        if len(data) > MAX_DATAGRAM:
            raise ValueError("an IPv4 datagram holds at most %d bytes, not %d" % (MAX_DATAGRAM, len(data)))
        return self._run("sock_sendTo", data, len(data), _ipv4(address), as_count(port, "port", 0, 65535))

    def receive_from(self, maxlen: int = n.PPROC_ALLOCSIZE) -> Tuple[bytes, Tuple[str, int]]:
        """One datagram and its sender: (bytes, (dotted address, port)). A
        datagram over maxlen bytes raises SocketError with EMSGSIZE and is
        gone."""
        n.missing(self.c, "sock_receiveFrom", "Socket.receive_from()")
        as_count(maxlen, "maxlen", 1, 0x7FFFFFFF)
        tools, address, port = borrow(), n.U32(), ctypes.c_uint16()
        buf = tools[0]
        got = self._run("sock_receiveFrom", buf, min(maxlen, RECEIVE_ROOM), ctypes.byref(address),
                        ctypes.byref(port))
        return back(tools, buf[:got]), (str(ipaddress.IPv4Address(address.value)), port.value)

    def select(self) -> Tuple[bool, bool, bool]:
        """(readable, writable, in error), polled without waiting."""
        flags = [n.U32(), n.U32(), n.U32()]
        self._run("sock_select", *map(ctypes.byref, flags))
        return bool(flags[0].value), bool(flags[1].value), bool(flags[2].value)

    def fileno(self) -> int:
        """The system descriptor, for select, poll or socket options; -1
        once disconnected. It stays the socket's: never close it yourself."""
        n.missing(self.c, "sock_getDescriptor", "Socket.fileno()")
        return int(self._held("sock_getDescriptor"))

    @property
    def local_port(self) -> int:
        """The port the system bound (the real one after listen() on port
        0); 0 when nothing is bound."""
        n.missing(self.c, "sock_getLocalPort", "Socket.local_port")
        return int(self._held("sock_getLocalPort"))

    def disconnect(self) -> None:
        """Closes the descriptor; later calls but close() raise SocketError."""
        self._held("sock_disconnect")

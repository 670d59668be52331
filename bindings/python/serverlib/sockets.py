# SPDX-License-Identifier: MIT
"""Blocking IPv4 sockets. Every failure raises SocketError with the
library's result code and the system's errno, read right after the call."""

import ctypes
import errno as _errno
import ipaddress
import os

from . import _native as n
from ._lifetime import Owned, as_bytes, as_count, as_host


class SocketError(OSError):
    """A socket call failed. `code` is its result (a SOCKRESULT_ code or -1),
    `errno` the system's reason (None when the library gives none)."""

    def __init__(self, call, code, err=0):
        if err:
            super().__init__(err, "%s returned %d: %s" % (call, code, os.strerror(err)))
        else:
            super().__init__("%s returned %d" % (call, code))
        self.call = call
        self.code = code


def _call(fn, *args):
    """fn(*args) and the errno it left."""
    ctypes.set_errno(0)
    result = fn(*args)
    return result, ctypes.get_errno()


def _ipv4(address):
    """Dotted IPv4 text as the host-order number the library takes."""
    if not isinstance(address, str):
        raise TypeError("address must be dotted IPv4 text, not %s" % type(address).__name__)
    try:
        return int(ipaddress.IPv4Address(address))
    except ipaddress.AddressValueError:
        raise ValueError("address must be dotted IPv4 text such as '127.0.0.1', not %r" % address) from None


def _has_descriptor(c, h):
    if getattr(c, "sock_getDescriptor", None) is not None:
        return c.sock_getDescriptor(h) >= 0
    # Libraries before sock_getDescriptor: a new connection is writable at
    # once, the record of a failed accept never is.
    flags = [n.U32(), n.U32(), n.U32()]
    return c.sock_select(h, *map(ctypes.byref, flags)) > 0


class Socket(Owned):
    """A blocking IPv4 socket from Library.socket() or accept()."""

    _end = "sock_delete"
    _what = "socket"

    def _run(self, name, *args):
        """The library call `name` on this socket; SocketError when it fails."""
        h = self._enter()
        try:
            result, err = _call(getattr(self.c, name), h, *args)
        finally:
            self._leave()
        if result < 0:
            raise SocketError(name, result, err)
        return result

    def connect(self, host, port):
        """Connects to host (a name or dotted address) and port, 0..65535."""
        self._run("sock_connect", as_host(host), as_count(port, "port", 0, 65535))

    def listen(self, host, port):
        """Binds to host and port (0: the system picks one, see local_port)
        and listens."""
        self._run("sock_listen", as_host(host), as_count(port, "port", 0, 65535))

    def accept(self):
        """Waits for a connection and returns its Socket; SocketError when
        accepting fails. An accept a signal interrupts is tried again."""
        while True:
            h = self._enter()
            try:
                new, err = _call(self.c.sock_accept, h)
            finally:
                self._leave()
            if not new:
                raise MemoryError("no socket record for the connection (out of memory)")
            if _has_descriptor(self.c, new):
                return Socket(self.c, new)
            self.c.sock_delete(new)  # a failed accept still makes a record
            if err != _errno.EINTR:
                raise SocketError("sock_accept", -1, err)

    def send(self, data):
        """Sends some of the bytes; returns how many were taken, possibly
        fewer than offered."""
        data = as_bytes(data, "data")
        return self._run("sock_send", data, len(data))

    def send_all(self, data):
        """Sends every byte, looping over partial sends."""
        data = bytearray(as_bytes(data, "data"))
        sent = 0
        while sent < len(data):
            rest = (ctypes.c_char * (len(data) - sent)).from_buffer(data, sent)
            sent += self._run("sock_send", rest, len(rest))

    def receive(self, maxlen=n.PPROC_ALLOCSIZE):
        """Up to maxlen bytes as they arrive; b"" at the end of the stream."""
        as_count(maxlen, "maxlen", 1, 0x7FFFFFFF)
        buf = ctypes.create_string_buffer(maxlen)
        got = self._run("sock_receive", buf, maxlen)
        return buf.raw[:got]

    def send_to(self, data, address, port):
        """Sends the bytes as one datagram to address (dotted IPv4 text) and
        port; returns how many were sent. Datagram sockets only."""
        n.missing(self.c, "sock_sendTo", "Socket.send_to()")
        data = as_bytes(data, "data")
        return self._run("sock_sendTo", data, len(data), _ipv4(address), as_count(port, "port", 0, 65535))

    def receive_from(self, maxlen=n.PPROC_ALLOCSIZE):
        """One datagram and its sender: (bytes, (dotted address, port)). A
        datagram over maxlen bytes raises SocketError with EMSGSIZE and is
        gone."""
        n.missing(self.c, "sock_receiveFrom", "Socket.receive_from()")
        as_count(maxlen, "maxlen", 1, 0x7FFFFFFF)
        buf = ctypes.create_string_buffer(maxlen)
        address, port = n.U32(), n.U16()
        got = self._run("sock_receiveFrom", buf, maxlen, ctypes.byref(address), ctypes.byref(port))
        return buf.raw[:got], (str(ipaddress.IPv4Address(address.value)), port.value)

    def select(self):
        """(readable, writable, in error), polled without waiting."""
        flags = [n.U32(), n.U32(), n.U32()]
        self._run("sock_select", *map(ctypes.byref, flags))
        return tuple(bool(f.value) for f in flags)

    def fileno(self):
        """The system descriptor, for select, poll or socket options; -1
        once disconnected. It stays the socket's: never close it yourself."""
        n.missing(self.c, "sock_getDescriptor", "Socket.fileno()")
        return self._held("sock_getDescriptor")

    @property
    def local_port(self):
        """The port the system bound (the real one after listen() on port
        0); 0 when nothing is bound."""
        n.missing(self.c, "sock_getLocalPort", "Socket.local_port")
        return self._held("sock_getLocalPort")

    def disconnect(self):
        """Closes the descriptor; later calls but close() raise SocketError."""
        self._held("sock_disconnect")

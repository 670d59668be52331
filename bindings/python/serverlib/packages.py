# SPDX-License-Identifier: MIT
"""Packages and the package processor: a connection's byte stream in,
framed messages out, and frames to send.

A processor keeps a book of the packages it lent out. A Package checks
its own mark on every call, so one kept past its turn (given back, or its
processor closed) raises ValueError instead of reading memory that now
holds another message, and none can be given back twice. Each Package
also holds the processor's handle, so its memory outlives any call in
flight even when another thread closes the processor.

A package never shows bytes of an earlier message: it knows how much of
its payload was written for this one (`_clean`), and `length` cannot be
set past that. A received package is clean up to its length as received;
an allocated one is cleared whole.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from . import _native as n
from ._lifetime import Buffer, Live, Owned, as_bytes, as_count, back, borrow
from .cipher import Cipher, DecryptionError, use

if TYPE_CHECKING:
    from ._native import Native

_STALE = ("this package is no longer lent out: it was given back (free(), or a feed() loop "
          "moved past it) or its processor closed; copy what you need while you hold it")
_NO_SIZE = 0xFFFF  # a size no package holds: left in place, it shows a refused copy
_AUDIO_HEADER = 14
_DEST_ENTRY = 5
_MAX_PAYLOAD = n.PPOOL_MAXSIZE - n.PACKAGE_HEADER_SIZE
_ZEROS = bytes(n.PPOOL_MAXSIZE)


def _field(name: str, attribute: str, bits: int, doc: str) -> Any:
    """A property over package_get<name> and package_set<name>; the setter
    refuses what the field's bits cannot hold instead of cutting it."""
    get_fn, set_fn, top = "package_get" + name, "package_set" + name, (1 << bits) - 1

    def get(self: Package) -> int:
        if not self._on:
            raise ValueError(_STALE)
        return getattr(self._f, get_fn)(self._h)  # type: ignore[no-any-return]

    def put(self: Package, value: int) -> None:
        as_count(value, attribute, 0, top)
        if not self._on:
            raise ValueError(_STALE)
        getattr(self._f, set_fn)(self._h, value)

    return property(get, put, doc=doc)


def _get_length(self: Package) -> int:
    if not self._on:
        raise ValueError(_STALE)
    return self._f.package_getLength(self._h)  # type: ignore[no-any-return]


def _set_length(self: Package, value: int) -> None:
    as_count(value, "length", 0, 0xFFFF)
    if value > self._written():
        raise ValueError("length %d is past the %d payload bytes written for this message; write the "
                         "payload first (set_data(), set_audio_data())" % (value, self._written()))
    self._f.package_setLength(self._h, value)


class Package:
    """A package lent out by a Processor: field properties and bytes getters.

    Valid until it goes back to the processor (Processor.free(), a feed()
    loop moving on, or Processor.close()); afterwards every call raises
    ValueError. Getters copy into fresh bytes. A package belongs to the one
    thread that took it."""

    __slots__ = ("_f", "_book", "_keep", "_h", "_on", "_clean", "_room")
    _f: Any
    _book: _Book
    _keep: Live
    _h: n.HANDLE
    _on: bool
    _clean: Optional[int]
    _room: Optional[int]

    if TYPE_CHECKING:  # what the properties below read and take
        type: int
        length: int
        run_number: int
        source: int
        codec: int
        quality: int
        dest_count: int
    else:
        type = _field("Type", "type", 8, "message type, 0..255")
        length = property(_get_length, _set_length, doc="payload bytes (the ciphertext's once encrypted); at "
                          "most what was written for this message: set it last when composing audio")
        run_number = _field("AudioRunNumber", "run_number", 32, "audio run number (UINT32)")
        source = _field("AudioSource", "source", 32, "audio source id (UINT32)")
        codec = _field("AudioCodec", "codec", 32, "audio codec id (UINT32)")
        quality = _field("AudioQuality", "quality", 8, "audio quality, 0..255")
        dest_count = _field("AudioDestCount", "dest_count", 8, "number of destination entries, 0..255")

    def __init__(self, book: _Book, keep: Live, handle: int, room: Optional[int]) -> None:
        self._f = book.f
        self._book = book
        self._keep = keep  # the processor's handle: its pool holds this package
        self._h = n.HANDLE(handle)
        self._on = True
        self._room = room  # the least room the package is known to have
        # Payload bytes of this message from the start; None: as received.
        self._clean = None if room is None else room - n.PACKAGE_HEADER_SIZE

    @property
    def handle(self) -> int:
        """The PTR64 handle while lent out, else 0."""
        return self._h.value if self._on else 0

    @property
    def lent(self) -> bool:
        """True while the package is still lent out to you."""
        return self._on

    def _live(self) -> n.HANDLE:
        if not self._on:
            raise ValueError(_STALE)
        return self._h

    def _written(self) -> int:
        """How many payload bytes hold this message's own (ValueError once
        given back)."""
        h = self._live()
        if self._clean is None:
            self._clean = self._f.package_getLength(h)
        return self._clean

    def _copy_out(self, getter: Any) -> bytes:
        h = self._live()
        tools = borrow()
        buf, got, ptr = tools
        getter(h, buf, ptr)
        size = got.value
        copy = back(tools, buf[:size])
        if not size and self._f.package_getLength(h):
            raise ValueError("the package's length %d lies past its room; set a length that it holds"
                             % self._f.package_getLength(h))
        return copy  # type: ignore[no-any-return]

    def frame(self) -> bytes:
        """The whole frame to send: the encrypted one while the package is
        marked encrypted."""
        return self._copy_out(self._f.package_getFrame)

    def data(self) -> bytes:
        """The payload as received, or as decrypted by decrypt()."""
        if not self._on:
            raise ValueError(_STALE)
        tools = borrow()
        buf, got, ptr = tools
        self._f.package_getData(self._h, buf, ptr)
        size = got.value
        if size:
            return back(tools, buf[:size])  # type: ignore[no-any-return]
        back(tools, None)
        return self._copy_out(self._f.package_getData)  # says why it is empty, if it should not be

    def audio_data(self) -> bytes:
        """The audio bytes behind the destination entries."""
        h = self._live()
        tools = borrow()
        buf = tools[0]
        return back(tools, buf[:self._f.package_getAudioData(h, buf)])  # type: ignore[no-any-return]

    def _room_for(self, h: n.HANDLE, what: str, need: int) -> None:
        room = self._room if self._room is not None else \
            self._f.package_getLength(h) + n.PACKAGE_HEADER_SIZE
        if need > room:
            raise ValueError("%s needs %d bytes in a package known to hold %d; allocate() one of "
                             "at least %d bytes" % (what, need, room, need))

    def _set_sized(self, setter: Callable[..., None], data: bytes, size: int) -> None:
        """setter(data) for a payload of `size` bytes: one call when the
        package surely holds it, else one whose refusal shows."""
        written = self._written()
        h, f = self._h, self._f
        room = self._room if self._room is not None else written + n.PACKAGE_HEADER_SIZE
        if size + n.PACKAGE_HEADER_SIZE > room:
            f.package_setLength(h, _NO_SIZE)
            setter(h, data, len(data))
            if f.package_getLength(h) != size:
                f.package_setLength(h, 0)
                raise ValueError("the package has no room for %d bytes; allocate() a package of at "
                                 "least %d bytes" % (len(data), size + n.PACKAGE_HEADER_SIZE))
        else:
            setter(h, data, len(data))
        self._clean = max(written, size)

    def set_frame(self, frame: Buffer) -> None:
        """Copies in a whole frame (header and payload) and clears the
        encrypted mark. ValueError when its header's size disagrees with
        its bytes, or when it does not fit the package."""
        frame = as_bytes(frame, "frame")
        if len(frame) < n.PACKAGE_HEADER_SIZE:
            raise ValueError("a frame holds at least its %d header bytes" % n.PACKAGE_HEADER_SIZE)
        claimed = frame[1] | frame[2] << 8
        if claimed != len(frame) - n.PACKAGE_HEADER_SIZE:
            raise ValueError("the frame's header claims %d payload bytes but %d follow it"
                             % (claimed, len(frame) - n.PACKAGE_HEADER_SIZE))
        self._set_sized(self._f.package_setFrame, frame, claimed)

    def set_data(self, payload: Buffer) -> None:
        """Copies in the payload, sets `length` and clears the encrypted
        mark. ValueError when it does not fit the package."""
        if type(payload) is not bytes:
            payload = as_bytes(payload, "payload")
        size, room, clean = len(payload), self._room, self._clean
        if room is not None and clean is not None and size + n.PACKAGE_HEADER_SIZE <= room and self._on:
            self._f.package_setData(self._h, payload, size)  # it fits: one call
            if size > clean:
                self._clean = size
            return
        if size > _MAX_PAYLOAD:
            raise ValueError("a payload holds at most %d bytes, not %d" % (_MAX_PAYLOAD, size))
        self._set_sized(self._f.package_setData, payload, size)

    def set_audio_data(self, sound: Buffer) -> None:
        """Copies in the audio bytes behind `dest_count` destination entries
        (set dest_count first); changes no length, so set `length` after."""
        sound = as_bytes(sound, "audio data")
        h, f = self._live(), self._f
        start = _AUDIO_HEADER + _DEST_ENTRY * f.package_getAudioDestCount(h)
        self._room_for(h, "audio data of %d bytes" % len(sound), n.PACKAGE_HEADER_SIZE + start + len(sound))
        f.package_setAudioData(h, sound, len(sound))
        if start <= self._written():
            self._clean = max(self._written(), start + len(sound))

    def dest(self, index: int) -> Tuple[int, int]:
        """Destination entry `index` as (id, type); (0, 0) outside the package."""
        as_count(index, "index", 0, 0xFFFFFFFF)
        h, f = self._live(), self._f
        return f.package_getAudioDest(h, index), f.package_getAudioDestType(h, index)

    def set_dest(self, index: int, ident: int, kind: int) -> None:
        """Writes destination entry `index`; ValueError when it lies outside
        the package's room."""
        as_count(index, "index", 0, 0xFFFFFFFF)
        as_count(ident, "ident", 0, 0xFFFFFFFF)
        as_count(kind, "kind", 0, 255)
        h, f = self._live(), self._f
        self._room_for(h, "destination entry %d" % index,
                       n.PACKAGE_HEADER_SIZE + _AUDIO_HEADER + _DEST_ENTRY * (index + 1))
        f.package_setAudioDest(h, index, ident)
        f.package_setAudioDestType(h, index, kind)

    def encrypt(self, cipher: Cipher) -> None:
        """Encrypts the payload with an encryptor; frame() then gives the
        encrypted frame. ValueError when the cipher refuses (the package is
        left with an empty payload, never the plaintext)."""
        written = self._written()
        h, f = self._h, self._f
        def run(ch: n.HANDLE) -> None:
            f.package_encrypt(h, ch)
        use(cipher, "encrypt", run)
        # The encrypted frame is new bytes up to its length, the plain
        # payload beneath it up to what was written: the lesser holds for both.
        sealed = f.package_getLength(h)
        self._clean = min(written, sealed)
        if sealed == 0:
            raise ValueError("the cipher refused the payload: over %d bytes for %d-bit blocks"
                             % (cipher.max_plaintext, cipher.block_bits))

    def decrypt(self, cipher: Cipher) -> None:
        """Decrypts a received payload in place with a decryptor;
        DecryptionError when the cipher rejects it, and the payload is empty
        then. The cipher checks the padding only, so a wrong key or damaged
        bytes are caught when the padding comes out invalid (most of the
        time), not always: authenticate messages above this layer."""
        if not self._on:
            raise ValueError(_STALE)
        h, f = self._h, self._f
        keyed = cipher._live if type(cipher) is Cipher and cipher.direction == "decrypt" else None
        if keyed is not None:
            f.package_decrypt(h, keyed.c)  # `keyed` holds the cipher open through the call
        else:
            use(cipher, "decrypt", lambda ch: None if f.package_decrypt(h, ch) else None)
        if f.package_getLength(h) == 0:
            raise DecryptionError("the payload did not decrypt: wrong key or block size, a damaged "
                                  "frame, or one sent in clear")

    def clear_encrypted(self) -> None:
        """Drops the encrypted mark: a reused package keeps its last one."""
        self._f.package_clearEncrypted(self._live())

    def __repr__(self) -> str:
        return "<serverlib.Package %s>" % ("handle=%#x" % self._h.value if self._on else "given back")


class _Book:
    """What a processor shares with its packages: the library and the
    packages lent out (handle -> Package)."""

    __slots__ = ("f", "lent")

    def __init__(self, f: Any) -> None:
        self.f = f
        self.lent: Dict[int, Package] = {}

    def take_back(self, pack: Package) -> bool:
        """True if `pack` was lent out and now is not (exactly one caller
        wins, whatever the threads do)."""
        if self.lent.pop(pack._h.value, None) is pack:
            pack._on = False
            return True
        return False


def _ender(f: Any) -> Callable[[n.HANDLE], None]:
    """The end of a processor: the queue goes back to the pool first, as
    the processor frees only what is back there."""
    def end(h: n.HANDLE) -> None:
        while True:
            ph = f.pproc_nextPackage(h)
            if not ph:
                break
            f.pproc_freePackage(h, ph)
        f.pproc_delete(h)
    return end


Message = Tuple[int, Optional[bytes]]
"""(type, payload) of a package read by Processor.feed_all(); the payload
is None when it did not decrypt."""


class Processor(Owned):
    """One connection's package processor: feed() takes the bytes as they
    arrive and yields every package they complete; feed_all() reads them
    all in one call; allocate() and frame() compose messages to send, and
    frame_all() many at once.

    close() takes back every package still lent out (later use of those
    raises ValueError) and whatever is queued, so nothing leaks."""

    _what = "processor"

    def __init__(self, c: Native) -> None:
        super().__init__(c, c.pproc_create(), _ender(c._held))
        self._book = _Book(self._f)

    def _hand_over(self, live: Live, chunk: bytes) -> None:
        f, size = self._f, len(chunk)
        if size <= n.CALL_MAX:
            f.pproc_incoming(live.c, chunk, size)
            return
        for start in range(0, size, n.CALL_MAX):  # a length is 32 bits: split, never cut
            piece = chunk[start:start + n.CALL_MAX]
            f.pproc_incoming(live.c, piece, len(piece))

    def feed(self, chunk: Buffer) -> Iterator[Package]:
        """Hands the bytes (any split of the stream) over now and returns an
        iterator of the packages queued, each given back when the loop moves
        past it or stops."""
        if type(chunk) is not bytes:
            chunk = as_bytes(chunk, "chunk")
        live = self._open()
        if len(chunk) <= n.CALL_MAX:
            self._f.pproc_incoming(live.c, chunk, len(chunk))
        else:
            self._hand_over(live, chunk)
        return self.packages()

    def packages(self) -> Iterator[Package]:
        """Iterates the queued packages, oldest first, giving each back when
        the loop moves on."""
        f, book = self._f, self._book
        lent = book.lent
        pack = None
        try:
            while True:
                live = self._live
                if live is None:
                    self._open()  # raises
                    return
                if pack is not None and lent.pop(pack._h.value, None) is pack:  # book.take_back(), inline
                    pack._on = False
                    f.pproc_freePackage(live.c, pack._h)
                ph = f.pproc_nextPackage(live.c)
                if not ph:
                    pack = None
                    return
                pack = Package(book, live, ph, None)
                lent[ph] = pack
                yield pack
        finally:
            if pack is not None:
                self._give_back(pack, quiet=True)

    def feed_all(self, chunk: Buffer, decryptor: Optional[Cipher] = None) -> List[Message]:
        """Hands the bytes over and reads every package they complete in
        this one call, for hosts that want many frames per call: (type,
        payload) each, oldest first, each package given back at once. With
        a decryptor every payload is decrypted first, and one that does not
        decrypt comes as None while the others still arrive."""
        chunk = as_bytes(chunk, "chunk")
        live = self._open()

        def read(ch: Optional[n.HANDLE]) -> List[Message]:
            self._hand_over(live, chunk)  # after the cipher's checks: a refused call hands nothing over
            tools = borrow()
            return back(tools, self._drain(live.c, *tools, ch))
        return read(None) if decryptor is None else use(decryptor, "decrypt", read)

    def _drain(self, h: n.HANDLE, buf: Any, got: Any, ptr: Any, ch: Optional[n.HANDLE]) -> List[Message]:
        f = self._f
        out: List[Message] = []
        nxt, get_type, get_data, get_length = f.pproc_nextPackage, f.package_getType, f.package_getData, \
            f.package_getLength
        decrypt, give_back = f.package_decrypt, f.pproc_freePackage
        while True:
            ph = nxt(h)
            if not ph:
                return out
            if ch is not None:
                decrypt(ph, ch)
                if not get_length(ph):
                    out.append((get_type(ph), None))
                    give_back(h, ph)
                    continue
            get_data(ph, buf, ptr)
            out.append((get_type(ph), buf[:got.value]))
            give_back(h, ph)

    def allocate(self, frame_length: int) -> Package:
        """A package for composing a frame of up to frame_length bytes,
        cleared (no byte or encrypted mark of an earlier message left).
        Give it back with free() (or close the processor)."""
        as_count(frame_length, "frame_length", 0, n.PPOOL_MAXSIZE)
        live, f = self._open(), self._f
        ph = f.pproc_allocPackage(live.c, frame_length)
        if not ph:
            raise MemoryError("no package for %d bytes (out of memory)" % frame_length)
        room = min(frame_length + n.PPOOL_SLACK, n.PPOOL_MAXSIZE)
        pack = Package(self._book, live, ph, room)
        self._book.lent[ph] = pack
        f.package_setType(pack._h, 0)
        f.package_setData(pack._h, _ZEROS, room - n.PACKAGE_HEADER_SIZE)
        f.package_setLength(pack._h, 0)
        return pack

    def free(self, package: Package) -> None:
        """Gives a package back. ValueError when it was given back already
        or its processor closed."""
        if not isinstance(package, Package):
            raise TypeError("free() takes a Package, not %s" % type(package).__name__)
        self._give_back(package, quiet=False)

    def _give_back(self, pack: Package, quiet: bool) -> None:
        # A package of another processor joins this one's pool, as the
        # library allows; the lender's book lets it go first.
        if not pack._book.take_back(pack):
            if quiet:
                return  # closing took it back already
            raise ValueError("package given back twice: " + _STALE)
        live = self._live
        if live is None:
            if quiet:
                return
            raise ValueError("this serverlib processor is closed")
        self._f.pproc_freePackage(live.c, pack._h)

    def frame(self, kind: int, payload: Buffer, cipher: Optional[Cipher] = None) -> bytes:
        """The frame of a plain message of type `kind`, its payload encrypted
        with the encryptor `cipher` if given. Raises ValueError for a
        payload that does not fit a package or the cipher; an encrypted
        payload cannot be empty (no receiver could tell it from a rejected
        one)."""
        as_count(kind, "kind", 0, 255)
        payload = as_bytes(payload, "payload")
        if len(payload) > _MAX_PAYLOAD:
            raise ValueError("a payload holds at most %d bytes, not %d" % (_MAX_PAYLOAD, len(payload)))
        if cipher is None:
            return self._frame(kind, payload, None)
        return use(cipher, "encrypt", lambda ch: self._frame(kind, payload, ch), len(payload))

    def frame_all(self, messages: Iterable[Tuple[int, Buffer]], cipher: Optional[Cipher] = None) -> bytes:
        """The frames of many messages, (type, payload) each, in one call
        and one bytes object ready for Socket.send_all(): what frame()
        gives for each, joined. Every message is checked before any is
        framed, as frame() checks it."""
        batch = [(as_count(kind, "kind", 0, 255), as_bytes(payload, "payload")) for kind, payload in messages]
        largest = max((len(payload) for _, payload in batch), default=0)
        if largest > _MAX_PAYLOAD:
            raise ValueError("a payload holds at most %d bytes, not %d" % (_MAX_PAYLOAD, largest))
        if cipher is None:
            return self._frame_all(batch, largest, None)
        for _, payload in batch:
            use(cipher, "encrypt", lambda ch: None, len(payload))
        return use(cipher, "encrypt", lambda ch: self._frame_all(batch, largest, ch))

    def _frame_all(self, batch: List[Tuple[int, bytes]], largest: int, ch: Optional[n.HANDLE]) -> bytes:
        live, f = self._open(), self._f
        h = live.c
        # One package, room for the largest, serves every message in turn.
        handle = f.pproc_allocPackage(h, n.PACKAGE_HEADER_SIZE + largest)
        if not handle:
            raise MemoryError("no package for %d bytes (out of memory)" % largest)
        ph, tools, parts = n.HANDLE(handle), borrow(), []
        buf, got, ptr = tools
        set_type, set_data, encrypt, get_frame = f.package_setType, f.package_setData, f.package_encrypt, \
            f.package_getFrame
        try:
            for kind, payload in batch:
                set_type(ph, kind)
                set_data(ph, payload, len(payload))  # clears the last message's encrypted mark
                if ch is not None:
                    encrypt(ph, ch)
                    if f.package_getLength(ph) == 0:
                        raise ValueError("the cipher refused a payload of %d bytes" % len(payload))
                get_frame(ph, buf, ptr)
                parts.append(buf[:got.value])
            return b"".join(parts)
        finally:
            back(tools, None)
            f.pproc_freePackage(h, ph)

    def _frame(self, kind: int, payload: bytes, ch: Optional[n.HANDLE]) -> bytes:
        live, f, size = self._open(), self._f, len(payload)
        h = live.c
        # Room for the payload and the slack: the copy always fits.
        ph = f.pproc_allocPackage(h, n.PACKAGE_HEADER_SIZE + size)
        if not ph:
            raise MemoryError("no package for %d bytes (out of memory)" % size)
        try:
            f.package_setType(ph, kind)
            f.package_setData(ph, payload, size)
            if ch is not None:
                f.package_encrypt(ph, ch)
                if f.package_getLength(ph) == 0:
                    raise ValueError("the cipher refused a payload of %d bytes" % size)
            tools = borrow()
            buf, got, ptr = tools
            f.package_getFrame(ph, buf, ptr)
            return back(tools, buf[:got.value])  # type: ignore[no-any-return]
        finally:
            f.pproc_freePackage(h, ph)

    def close(self) -> None:
        """Takes back every package still lent out and ends the processor
        (once the last call in flight returns); safe to call again."""
        live = self._live
        if live is None:
            return
        self._live = None
        book = self._book
        while book.lent:
            try:
                _, pack = book.lent.popitem()
            except KeyError:  # another closer took the last
                break
            pack._on = False
            self._f.pproc_freePackage(live.c, pack._h)

    def __del__(self) -> None:
        if getattr(self, "_book", None) is not None:
            self.close()

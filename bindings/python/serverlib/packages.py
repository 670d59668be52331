# SPDX-License-Identifier: MIT
"""Packages and the package processor: a connection's byte stream in,
framed messages out, and frames to send.

A processor keeps a book of the packages it lent out. A Package checks
that book on every call, so one kept past its turn (given back, or its
processor closed) raises ValueError instead of reading memory that now
holds another message, and none can be given back twice.
"""

import ctypes

from . import _native as n
from ._lifetime import Owned, as_bytes, as_count
from .cipher import DecryptionError, use

_STALE = ("this package is no longer lent out: it was given back (free(), or a feed() loop "
          "moved past it) or its processor closed; copy what you need while you hold it")
_NO_SIZE = 0xFFFF  # a size no package holds: left in place, it shows a refused copy
_AUDIO_HEADER = 14
_DEST_ENTRY = 5


def _out_buffer(c, h):
    """Room for any copy-out of the package: no copy-out writes more than its
    length plus the header."""
    return (ctypes.c_char * (c.package_getLength(h) + n.PACKAGE_HEADER_SIZE))()


def _field(name, attribute, bits, doc):
    """A property over package_get<name> and package_set<name>; the setter
    refuses what the field's bits cannot hold instead of cutting it."""
    get_fn, set_fn, top = "package_get" + name, "package_set" + name, (1 << bits) - 1

    def get(self):
        proc = self._proc
        with proc._lock:
            return getattr(proc._f, get_fn)(self._live())

    def put(self, value):
        as_count(value, attribute, 0, top)
        proc = self._proc
        with proc._lock:
            getattr(proc._f, set_fn)(self._live(), value)

    return property(get, put, doc=doc)


class Package:
    """A package lent out by a Processor: field properties and bytes getters.

    Valid until it goes back to the processor (Processor.free(), a feed()
    loop moving on, or Processor.close()); afterwards every call raises
    ValueError. Getters copy into fresh bytes. A package belongs to the one
    thread that took it."""

    __slots__ = ("_proc", "_h", "_room")

    type = _field("Type", "type", 8, "message type, 0..255")
    length = _field("Length", "length", 16,
                    "payload bytes (the ciphertext's once encrypted); set it last when composing audio")
    run_number = _field("AudioRunNumber", "run_number", 32, "audio run number (UINT32)")
    source = _field("AudioSource", "source", 32, "audio source id (UINT32)")
    codec = _field("AudioCodec", "codec", 32, "audio codec id (UINT32)")
    quality = _field("AudioQuality", "quality", 8, "audio quality, 0..255")
    dest_count = _field("AudioDestCount", "dest_count", 8, "number of destination entries, 0..255")

    def __init__(self, proc, handle, room):
        self._proc = proc
        self._h = handle
        self._room = room  # the least room the package is known to have

    @property
    def handle(self):
        """The PTR64 handle while lent out, else 0."""
        return self._h if self.lent else 0

    @property
    def lent(self):
        """True while the package is still lent out to you."""
        return self._proc._lent.get(self._h) is self

    def _live(self):
        """The handle while lent out, else ValueError; call it holding the
        processor's lock."""
        proc = self._proc
        if proc._closed or proc._lent.get(self._h) is not self:
            raise ValueError(_STALE)
        return self._h

    def _call(self, fn, *args):
        with self._proc._lock:
            return fn(self._live(), *args)

    def _copy_out(self, name):
        proc = self._proc
        with proc._lock:
            f, h = proc._f, self._live()
            buf, got = _out_buffer(f, h), n.U32()
            getattr(f, name)(h, buf, ctypes.byref(got))
        return buf.raw[: got.value]

    def frame(self):
        """The whole frame to send: the encrypted one while the package is
        marked encrypted."""
        return self._copy_out("package_getFrame")

    def data(self):
        """The payload as received, or as decrypted by decrypt()."""
        return self._copy_out("package_getData")

    def audio_data(self):
        """The audio bytes behind the destination entries."""
        f = self._proc._f

        def copy(h):
            buf = _out_buffer(f, h)
            got = f.package_getAudioData(h, buf)
            return buf.raw[:got]
        return self._call(copy)

    def _room_for(self, h, what, need):
        room = self._room if self._room is not None else \
            self._proc._f.package_getLength(h) + n.PACKAGE_HEADER_SIZE
        if need > room:
            raise ValueError("%s needs %d bytes in a package known to hold %d; allocate() one of "
                             "at least %d bytes" % (what, need, room, need))

    def _set_sized(self, setter, data, expect):
        c = self._proc._f

        def put(h):
            c.package_setLength(h, _NO_SIZE)
            setter(h, data, len(data))
            if c.package_getLength(h) != expect:
                raise ValueError("the package has no room for %d bytes; allocate() a package of at "
                                 "least %d bytes" % (len(data), expect + n.PACKAGE_HEADER_SIZE))
        self._call(put)

    def set_frame(self, frame):
        """Copies in a whole frame (header and payload) and clears the
        encrypted mark. ValueError when it does not fit the package."""
        frame = as_bytes(frame, "frame")
        if len(frame) < n.PACKAGE_HEADER_SIZE:
            raise ValueError("a frame holds at least its %d header bytes" % n.PACKAGE_HEADER_SIZE)
        self._set_sized(self._proc._f.package_setFrame, frame, frame[1] | frame[2] << 8)

    def set_data(self, payload):
        """Copies in the payload, sets `length` and clears the encrypted
        mark. ValueError when it does not fit the package."""
        payload = as_bytes(payload, "payload")
        if len(payload) > n.PPOOL_MAXSIZE - n.PACKAGE_HEADER_SIZE:
            raise ValueError("a payload holds at most %d bytes, not %d"
                             % (n.PPOOL_MAXSIZE - n.PACKAGE_HEADER_SIZE, len(payload)))
        self._set_sized(self._proc._f.package_setData, payload, len(payload))

    def set_audio_data(self, sound):
        """Copies in the audio bytes behind `dest_count` destination entries
        (set dest_count first); changes no length, so set `length` after."""
        sound = as_bytes(sound, "audio data")
        c = self._proc._f

        def put(h):
            start = n.PACKAGE_HEADER_SIZE + _AUDIO_HEADER + _DEST_ENTRY * c.package_getAudioDestCount(h)
            self._room_for(h, "audio data of %d bytes" % len(sound), start + len(sound))
            c.package_setAudioData(h, sound, len(sound))
        self._call(put)

    def dest(self, index):
        """Destination entry `index` as (id, type); (0, 0) outside the package."""
        as_count(index, "index", 0, 0xFFFFFFFF)
        c = self._proc._f
        return self._call(lambda h: (c.package_getAudioDest(h, index), c.package_getAudioDestType(h, index)))

    def set_dest(self, index, ident, kind):
        """Writes destination entry `index`; ValueError when it lies outside
        the package's room."""
        as_count(index, "index", 0, 0xFFFFFFFF)
        as_count(ident, "ident", 0, 0xFFFFFFFF)
        as_count(kind, "kind", 0, 255)
        c = self._proc._f

        def put(h):
            end = n.PACKAGE_HEADER_SIZE + _AUDIO_HEADER + _DEST_ENTRY * (index + 1)
            self._room_for(h, "destination entry %d" % index, end)
            c.package_setAudioDest(h, index, ident)
            c.package_setAudioDestType(h, index, kind)
        self._call(put)

    def _crypt(self, cipher, direction):
        """package_encrypt or package_decrypt with the cipher; the payload
        length it left."""
        c = self._proc._f
        crypt = getattr(c, "package_" + direction)

        def run(h, ch):
            crypt(h, ch)
            return c.package_getLength(h)
        return use(cipher, direction, lambda ch: self._call(run, ch))

    def encrypt(self, cipher):
        """Encrypts the payload with an encryptor; frame() then gives the
        encrypted frame. ValueError when the cipher refuses (the package is
        left with an empty payload, never the plaintext)."""
        if self._crypt(cipher, "encrypt") == 0:
            raise ValueError("the cipher refused the payload: over %d bytes for %d-bit blocks"
                             % (cipher.max_plaintext, cipher.block_bits))

    def decrypt(self, cipher):
        """Decrypts a received payload in place with a decryptor;
        DecryptionError when the cipher rejects it, and the payload is empty
        then. The cipher checks the padding only, so a wrong key or damaged
        bytes are caught when the padding comes out invalid (most of the
        time), not always: authenticate messages above this layer."""
        if self._crypt(cipher, "decrypt") == 0:
            raise DecryptionError("the payload did not decrypt: wrong key or block size, a damaged "
                                  "frame, or one sent in clear")

    def clear_encrypted(self):
        """Drops the encrypted mark: a reused package keeps its last one."""
        self._call(self._proc._f.package_clearEncrypted)

    def __repr__(self):
        return "<serverlib.Package %s>" % ("handle=%#x" % self._h if self.lent else "given back")


class Processor(Owned):
    """One connection's package processor: feed() takes the bytes as they
    arrive and yields every package they complete; allocate() and frame()
    compose messages to send.

    close() takes back every package still lent out (later use of those
    raises ValueError) and whatever is queued, so nothing leaks."""

    _end = "pproc_delete"
    _what = "processor"

    def __init__(self, c):
        super().__init__(c, c.pproc_create())
        self._lent = {}  # handle -> the Package it is lent out as

    def _lend(self, handle, room):
        pack = Package(self, handle, room)
        self._lent[handle] = pack
        return pack

    def feed(self, chunk):
        """Hands the bytes (any split of the stream) over now and returns an
        iterator of the packages queued, each given back when the loop moves
        past it or stops."""
        chunk = as_bytes(chunk, "chunk")
        with self._lock:
            self._f.pproc_incoming(self._open(), chunk, len(chunk))
        return self.packages()

    def packages(self):
        """Iterates the queued packages, oldest first, giving each back when
        the loop moves on."""
        f, lock, lent = self._f, self._lock, self._lent
        pack = None
        try:
            while True:
                with lock:
                    h = self._open()
                    if pack is not None and lent.get(pack._h) is pack:
                        del lent[pack._h]
                        f.pproc_freePackage(h, pack._h)
                    ph = f.pproc_nextPackage(h)
                    pack = Package(self, ph, None) if ph else None
                    if pack is None:
                        return
                    lent[ph] = pack
                yield pack
        finally:
            if pack is not None:
                self._give_back(pack, quiet=True)

    def allocate(self, frame_length):
        """A package for composing a frame of up to frame_length bytes; its
        old bytes and encrypted mark are still there, so set every field.
        Give it back with free() (or close the processor)."""
        as_count(frame_length, "frame_length", 0, n.PPOOL_MAXSIZE)
        with self._lock:
            ph = self._f.pproc_allocPackage(self._open(), frame_length)
            if not ph:
                raise MemoryError("no package for %d bytes (out of memory)" % frame_length)
            return self._lend(ph, min(frame_length + n.PPOOL_SLACK, n.PPOOL_MAXSIZE))

    def free(self, package):
        """Gives a package back. ValueError when it was given back already
        or its processor closed."""
        if not isinstance(package, Package):
            raise TypeError("free() takes a Package, not %s" % type(package).__name__)
        self._give_back(package, quiet=False)

    def _give_back(self, pack, quiet):
        # A package of another processor joins this one's pool, as the
        # library allows; the lender's book must let it go first.
        lender = pack._proc
        with lender._lock:
            taken = not lender._closed and lender._lent.get(pack._h) is pack
            if taken:
                del lender._lent[pack._h]
        if not taken:
            if quiet:
                return  # closing took it back already
            raise ValueError("package given back twice: " + _STALE)
        with self._lock:
            if self._closed:
                if quiet:
                    return
                raise ValueError("this serverlib processor is closed")
            self._f.pproc_freePackage(self._handle, pack._h)

    def frame(self, kind, payload, cipher=None):
        """The frame of a plain message of type `kind`, its payload encrypted
        with the encryptor `cipher` if given. Raises ValueError for a
        payload that does not fit a package or the cipher; an encrypted
        payload cannot be empty (no receiver could tell it from a rejected
        one)."""
        as_count(kind, "kind", 0, 255)
        payload = as_bytes(payload, "payload")
        size = len(payload)
        if size > n.PPOOL_MAXSIZE - n.PACKAGE_HEADER_SIZE:
            raise ValueError("a payload holds at most %d bytes, not %d"
                             % (n.PPOOL_MAXSIZE - n.PACKAGE_HEADER_SIZE, size))
        if cipher is None:
            return self._frame(kind, payload, 0)
        return use(cipher, "encrypt", lambda ch: self._frame(kind, payload, ch), size)

    def _frame(self, kind, payload, ch):
        f, size = self._f, len(payload)
        with self._lock:
            h = self._open()
            ph = f.pproc_allocPackage(h, n.PACKAGE_HEADER_SIZE + size)
            if not ph:
                raise MemoryError("no package for %d bytes (out of memory)" % size)
            try:
                f.package_setType(ph, kind)
                f.package_setData(ph, payload, size)
                if f.package_getLength(ph) != size:
                    raise ValueError("the package refused a payload of %d bytes" % size)
                if ch:
                    f.package_encrypt(ph, ch)
                    if f.package_getLength(ph) == 0:
                        raise ValueError("the cipher refused a payload of %d bytes" % size)
                buf, got = ctypes.create_string_buffer(size + n.PACKAGE_HEADER_SIZE + n.CRYPT_AES_MAX_BLOCK), n.U32()
                f.package_getFrame(ph, buf, ctypes.byref(got))
                return buf.raw[: got.value]
            finally:
                f.pproc_freePackage(h, ph)

    def _release(self, handle):
        # The processor frees only what is back in its pool: the queue and
        # every package still lent go back first.
        f = self._f
        with self._lock:
            while True:
                ph = f.pproc_nextPackage(handle)
                if not ph:
                    break
                f.pproc_freePackage(handle, ph)
            for ph in self._lent:
                f.pproc_freePackage(handle, ph)
            self._lent.clear()
            f.pproc_delete(handle)

# SPDX-License-Identifier: MIT
"""The C side of the binding: the library's constants, the C types of every
plain export (SIGNATURES) and finding and loading the shared library.

Byte buffers are declared as `c_char_p`: ctypes then passes a bytes object
or a ctypes char array without a copy and refuses str and plain integers,
so no text or stray address reaches the library as a buffer.
"""

from __future__ import annotations

import ctypes
import os
import sysconfig
from typing import Any, Callable, Dict, List, Tuple, Union

HANDLE = ctypes.c_int64       # PTR64: an object's address, 0 for none
U8P = ctypes.c_char_p         # BYTE*: bytes or a ctypes char array
U16 = ctypes.c_uint16
U32 = ctypes.c_uint32
I32 = ctypes.c_int32
U32P = ctypes.POINTER(ctypes.c_uint32)
U16P = ctypes.POINTER(ctypes.c_uint16)
STRING = ctypes.c_char_p
THREADPROC = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

PPROC_ALLOCSIZE = 8192
PPOOL_MAXSIZE = 32768
MAX_TASKS = 128
PACKAGE_HEADER_SIZE = 3
PPOOL_SLACK = 17
CRYPT_AES_MAX_BLOCK = 32
CRYPT_AES_MAX_PADDED = 4096
CRYPT_AES_MAX_PLAINTEXT = 4095
SOCKRESULT_OK = 0
SOCKRESULT_NO_DESCRIPTOR = -1
SOCKRESULT_ADDRESS = -2
SOCKRESULT_REFUSED = -3
PROTOCOL_NONE, PROTOCOL_TCP, PROTOCOL_UDP = 0, 1, 2
(PRIORITY_TIME_CRITICAL, PRIORITY_HIGHEST, PRIORITY_ABOVE_NORMAL, PRIORITY_NORMAL,
 PRIORITY_BELOW_NORMAL, PRIORITY_LOWEST, PRIORITY_IDLE) = range(7)
# The most a length field of a package can claim, header and cipher block
# added: no copy-out writes more.
COPY_ROOM = 0xFFFF + PACKAGE_HEADER_SIZE + CRYPT_AES_MAX_BLOCK
# The most one call passes on: lengths are UINT32 and counts INT32.
CALL_MAX = 1 << 30

_PACKAGE_FIELDS = ("Type", "Length", "AudioRunNumber", "AudioSource", "AudioCodec",
                   "AudioQuality", "AudioDestCount")

Signature = Tuple[Any, List[Any]]
# name: (restype, argtypes), as serverlib.h declares them.
SIGNATURES: Dict[str, Signature] = {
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
    "sock_sendTo": (I32, [HANDLE, U8P, U32, U32, U16]),
    "sock_receiveFrom": (I32, [HANDLE, U8P, U32, U32P, U16P]),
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

# Exports of later releases: a library without them still loads, and only
# the features built on them refuse (see missing()).
OPTIONAL = {"sock_getDescriptor", "sock_getLocalPort", "sock_sendTo", "sock_receiveFrom",
            "serverlib_version"}

# Calls that may block, or wait for threads that run Python code: these must
# let go of the GIL while they run.
WAITING = {"sock_connect", "sock_listen", "sock_accept", "sock_send", "sock_receive", "sock_sendTo",
           "sock_receiveFrom", "sock_delete",
           "mutex_wait", "thread_join", "thread_sleep", "thread_delete", "threadpool_delete",
           "threadPoolWorker"}

SONAME = "libserverlib.so.1"
_HERE = os.path.dirname(os.path.abspath(__file__))
_GIVEN, _SETTING, _BESIDE, _PREFIX, _SYSTEM = ("the path given", "SERVERLIB_LIBRARY", "beside the module",
                                               "the install prefix", "the system loader")


class Native(ctypes.CDLL):
    """The loaded library: every export with its C types declared; the
    calls that may wait let go of the GIL. `_held` is the same library
    with the calls that never wait keeping it."""

    _held: Any


class LibraryNotFound(OSError):
    """No library could be loaded. `tried` lists (place, reason) pairs in
    the order they were tried; `fix` is the one of them to fix, with what
    to do, as (place, advice)."""

    def __init__(self, tried: List[Tuple[str, str]], fix: Tuple[str, str]) -> None:
        lines = "\n".join("  %s: %s" % pair for pair in tried)
        super().__init__("serverlib: %s not found; tried, in this order:\n%s\nThe one to fix: %s: %s"
                         % (SONAME, lines, fix[0], fix[1]))
        self.tried = tried
        self.fix = fix


def _prefix_libdirs() -> List[str]:
    """The lib folders of the install prefix this module sits in, if any:
    an install keeps it in <prefix>/share/serverlib/python."""
    parts = _HERE.split(os.sep)
    if parts[-4:-1] != ["share", "serverlib", "python"]:
        return []
    prefix = os.sep.join(parts[:-4])
    dirs = ["lib", os.path.join("lib", sysconfig.get_config_var("MULTIARCH") or ""), "lib64"]
    return list(dict.fromkeys(os.path.join(prefix, d, SONAME) for d in dirs))


def candidates(path: Union[str, "os.PathLike[str]", None] = None) -> List[Tuple[str, str]]:
    """The places Library() tries, in order, as (place, where it came from)."""
    if path is not None:
        return [(os.fspath(path), _GIVEN)]
    env = os.environ.get("SERVERLIB_LIBRARY")
    if env:
        return [(env, _SETTING)]
    found = [(os.path.join(_HERE, SONAME), _BESIDE)]
    found += [(place, _PREFIX) for place in _prefix_libdirs()]
    return found + [(SONAME, _SYSTEM)]


def _to_fix(failed: List[Tuple[str, str, str, bool]]) -> Tuple[str, str]:
    """Of the places that failed (place, origin, reason, whether a file is
    there), the one to fix and how: the one asked for, else a file that is
    there but does not load, else where this module expects the library."""
    place, origin, reason, _ = failed[0]
    if origin == _GIVEN:
        return place, "pass the path of a loadable %s (%s)" % (SONAME, reason)
    if origin == _SETTING:
        return "SERVERLIB_LIBRARY=" + place, "set it to the path of a loadable %s, or unset it" % SONAME
    for place, origin, reason, there in failed:
        if there:
            return place, "the file is there but does not load (%s); replace it with a build for this " \
                          "machine" % reason
    prefix = [p for p, o, _, _ in failed if o == _PREFIX]
    if prefix:
        return prefix[0], "install the library into this prefix (make install with the same PREFIX)"
    return _SYSTEM, ("install the library where it looks (the libserverlib1 package, or make install "
                     "and ldconfig), or install a wheel that carries it (bindings/python/README.md)")


def load(path: Union[str, "os.PathLike[str]", None] = None) -> Native:
    """The library with every signature declared: the one at `path`, or the
    one SERVERLIB_LIBRARY names, or else the first that loads of the
    module's own folder, the install prefix the module sits in, and the
    system loader. A path given or set is the only place tried, so a wrong
    one is never papered over by another library."""
    failed: List[Tuple[str, str, str, bool]] = []
    for place, origin in candidates(path):
        there = os.path.exists(place)
        if origin in (_BESIDE, _PREFIX) and not there:
            failed.append((place, origin, "no such file", False))
            continue
        try:
            c = Native(place, use_errno=True)
        except OSError as e:
            failed.append((place, origin, str(e), there and os.sep in place))
            continue
        declare(c)
        # The same library again, for the calls that never wait: these keep
        # the GIL, so nothing runs between a wrapper's checks and the call.
        c._held = ctypes.PyDLL(c._name)
        declare(c._held, lambda name: name not in WAITING)
        return c
    raise LibraryNotFound([("%s (%s)" % (p, o), r) for p, o, r, _ in failed], _to_fix(failed))


def declare(c: ctypes.CDLL, wanted: Callable[[str], bool] = lambda name: True) -> None:
    """Sets restype and argtypes of every export the library has."""
    for name, (restype, argtypes) in SIGNATURES.items():
        if not wanted(name):
            continue
        fn = getattr(c, name, None)
        if fn is None:
            if name in OPTIONAL:
                continue
            raise OSError("serverlib: %s lacks the export %s; is it serverlib?" % (c._name, name))
        fn.restype = restype
        fn.argtypes = argtypes


def missing(c: ctypes.CDLL, name: str, feature: str) -> None:
    """Raises NotImplementedError when the loaded library lacks `name`."""
    if getattr(c, name, None) is None:
        raise NotImplementedError("%s needs %s, which the loaded library %s lacks; use a newer serverlib"
                                  % (feature, name, c._name))

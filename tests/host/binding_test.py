# SPDX-License-Identifier: MIT
"""The Python binding against the library and the C header: every plain
export is declared, each ctypes prototype matches the header's as a C
parser reads it (widths, signedness, what pointers point to, the
thread-procedure type), and the constants carry the header's values.

SERVERLIB_LIBRARY names the built library; the header and the module are
found from this file's place in the tree. CC (default cc) preprocesses the
header; pycparser parses it.
"""

import ctypes
import os
import re
import shlex
import subprocess
import sys
import unittest

import pycparser
from pycparser import c_ast

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HEADER = os.path.join(ROOT, "serverlib", "serverlib.h")
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import serverlib  # noqa: E402

# x86-64 Linux (LP64): bytes of each C integer type.
C_INT_BYTES = {"char": 1, "short": 2, "int": 4, "long": 8, "long long": 8, "_Bool": 1}
# The GNU extensions of the system headers that a C99 parser does not know.
GNU_AWAY = ["-D__attribute__(x)=", "-D__extension__=", "-D__restrict=", "-D__inline=", "-D__asm__(x)="]


def preprocessed_header():
    cc = shlex.split(os.environ.get("CC", "cc"))
    return subprocess.run(cc + ["-E", "-P", "-std=c99"] + GNU_AWAY + [HEADER],
                          check=True, capture_output=True, text=True).stdout


class CTypes:
    """What each C type is, as a comparable description:
    ("int", bytes, signed), ("void",), ("byte",) for any 1-byte pointee,
    ("ptr", pointee) and ("func", result, [params])."""

    def __init__(self, ast):
        self.typedefs = {d.name: d.type for d in ast.ext if isinstance(d, c_ast.Typedef)}
        self.prototypes = {}
        for d in ast.ext:
            if isinstance(d, c_ast.Decl) and isinstance(d.type, c_ast.FuncDecl):
                self.prototypes[d.name] = self.function(d.type)

    def function(self, fn):
        params = []
        for p in (fn.args.params if fn.args else []):
            kind = self.describe(p.type)
            if kind != ("void",):
                params.append(kind)
        return ("func", self.describe(fn.type), params)

    def describe(self, node):
        if isinstance(node, c_ast.TypeDecl):
            return self.describe(node.type)
        if isinstance(node, c_ast.PtrDecl):
            target = self.describe(node.type)
            return ("ptr", ("byte",) if target[:1] == ("int",) and target[1] == 1 else target)
        if isinstance(node, c_ast.FuncDecl):
            return self.function(node)
        if isinstance(node, c_ast.Enum):
            return ("int", 4, True)  # our enums are 32 bits wide, passed as INT32
        if isinstance(node, c_ast.IdentifierType):
            names = node.names
            if len(names) == 1 and names[0] in self.typedefs:
                return self.describe(self.typedefs[names[0]])
            if names == ["void"]:
                return ("void",)
            words = [w for w in names if w not in ("signed", "unsigned")]
            base = " ".join(w for w in words if w != "int") or "int"
            if base == "long long" or words.count("long") == 2:
                base = "long long"
            return ("int", C_INT_BYTES[base], "unsigned" not in names and base != "_Bool")
        raise TypeError("unexpected C type %r" % node)


def ctypes_kind(t):
    """The same description for a ctypes type (None is void)."""
    if t is None:
        return ("void",)
    if t in (ctypes.c_char_p, ctypes.c_wchar_p):
        return ("ptr", ("byte",) if t is ctypes.c_char_p else ("int", ctypes.sizeof(ctypes.c_wchar), True))
    if t is ctypes.c_void_p:
        return ("ptr", ("void",))
    if issubclass(t, ctypes._CFuncPtr):
        return ("ptr", ("func", ctypes_kind(t._restype_), [ctypes_kind(a) for a in t._argtypes_]))
    if issubclass(t, ctypes._Pointer):
        target = ctypes_kind(t._type_)
        return ("ptr", ("byte",) if target[:2] == ("int", 1) else target)
    if issubclass(t, ctypes._SimpleCData) and t._type_ in "bBhHiIlLqQ?c":
        return ("int", ctypes.sizeof(t), t._type_ in "bhilqc")
    raise TypeError("unexpected ctypes type %r" % t)


def plain_exports(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return {n for n in names if not n.startswith("_Z")}


def header_constants():
    with open(HEADER) as f:
        text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
    values = {n: int(v) for n, v in re.findall(r"#define (\w+) \(?(-?\d+)u?\)?", text)}
    values.update({n: int(v) for n, v in re.findall(r"\b([A-Z][A-Z_]+) = (\d+)", text)})
    return values


def mismatches(signatures, prototypes):
    """(name, what, ours, the header's) for every disagreement."""
    found = []
    for name, (restype, argtypes) in sorted(signatures.items()):
        if name not in prototypes:
            found.append((name, "declaration", "present", "missing"))
            continue
        _, result, params = prototypes[name]
        if ctypes_kind(restype) != result:
            found.append((name, "result", ctypes_kind(restype), result))
        ours = [ctypes_kind(t) for t in argtypes]
        if len(ours) != len(params):
            found.append((name, "parameter count", len(ours), len(params)))
        for i, (mine, theirs) in enumerate(zip(ours, params)):
            if mine != theirs:
                found.append((name, "parameter %d" % (i + 1), mine, theirs))
    return found


class Declarations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c_types = CTypes(pycparser.CParser().parse(preprocessed_header(), HEADER))

    def test_every_plain_export_of_the_library_is_declared(self):
        exports = plain_exports(os.environ["SERVERLIB_LIBRARY"])
        self.assertIn("pproc_create", exports)
        self.assertEqual(sorted(exports - set(serverlib.SIGNATURES)), [], "missing in the binding")
        self.assertEqual(sorted(set(serverlib.SIGNATURES) - exports), [], "not in the library")
        self.assertEqual(sorted(exports - set(self.c_types.prototypes)), [], "missing in serverlib.h")

    def test_prototypes_agree_with_the_header(self):
        self.assertEqual(mismatches(serverlib.SIGNATURES, self.c_types.prototypes), [])

    def test_the_comparison_sees_what_a_wrong_declaration_gets_wrong(self):
        # Each fault once, in a copy: a width, a signedness, a pointee width
        # and the thread procedure's prototype.
        U32P, THREADPROC = serverlib.U32P, serverlib.THREADPROC
        wrong_proc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
        faults = {
            "sock_connect": (serverlib.I32, [serverlib.HANDLE, serverlib.STRING, ctypes.c_uint32]),
            "crypt_aes_encrypt": (ctypes.c_uint32, serverlib.SIGNATURES["crypt_aes_encrypt"][1]),
            "sock_select": (serverlib.I32, [serverlib.HANDLE, U32P, ctypes.POINTER(ctypes.c_uint16), U32P]),
            "thread_create": (serverlib.HANDLE, [wrong_proc, ctypes.c_void_p]),
        }
        self.assertIs(serverlib.SIGNATURES["thread_create"][1][0], THREADPROC)
        before = mismatches(serverlib.SIGNATURES, self.c_types.prototypes)
        for name, signature in faults.items():
            with self.subTest(name):
                planted = dict(serverlib.SIGNATURES, **{name: signature})
                found = [m for m in mismatches(planted, self.c_types.prototypes) if m not in before]
                self.assertEqual([m[0] for m in found], [name])

    def test_version_is_the_release_of_the_tree_and_the_library(self):
        with open(os.path.join(ROOT, "VERSION")) as f:
            release = f.read().strip()
        self.assertEqual(serverlib.__version__, release)
        self.assertEqual(serverlib.Library(os.environ["SERVERLIB_LIBRARY"]).version, release)

    def test_constants_carry_the_header_values(self):
        constants = header_constants()
        ours = {n: v for n, v in vars(serverlib).items()
                if re.fullmatch(r"[A-Z][A-Z0-9_]+", n) and isinstance(v, int)}
        self.assertIn("PPOOL_MAXSIZE", ours)
        for name, value in ours.items():
            with self.subTest(name=name):
                self.assertEqual(value, constants.get(name), "not in serverlib.h with this value")


if __name__ == "__main__":
    unittest.main()

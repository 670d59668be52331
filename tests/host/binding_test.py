"""The Python binding against the library and the C header: every plain
export is declared, with the widths, signedness and pointer-ness the header
gives, and the constants carry the header's values.

SERVERLIB_LIBRARY names the built library; the header and the module are
found from this file's place in the tree.
"""

import ctypes
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HEADER = os.path.join(ROOT, "serverlib", "serverlib.h")
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import serverlib  # noqa: E402

# C type of the header -> (bytes, signed); pointers are "pointer".
SCALARS = {
    "PTR64": (8, True), "INT32": (4, True), "UINT32": (4, False), "UINT16": (2, False),
    "int": (4, True), "SocketProtocol": (4, True), "ThreadPriority": (4, True),
}
POINTERS = {"STRING", "PTR", "ThreadProc"}


def header_text():
    with open(HEADER) as f:
        return re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)


def c_kind(decl):
    """What a declared parameter or result type is: a scalar's (size, signed),
    "pointer", or None for void."""
    decl = decl.replace("const", " ").strip()
    if "*" in decl or decl in POINTERS:
        return "pointer"
    if decl == "void":
        return None
    return SCALARS[decl]


def c_type_of_param(param):
    words = param.replace("*", " * ").split()
    return " ".join(words if len(words) == 1 else words[:-1])  # drop the name


def header_prototypes():
    found = {}
    pattern = r"SERVERLIB_API\s+([^;(]*?)\b(\w+)\s*\(([^)]*)\)\s*;"
    for result, name, params in re.findall(pattern, header_text()):
        params = [p.strip() for p in params.split(",")]
        if params == ["void"]:
            params = []
        found[name] = (c_kind(result), [c_kind(c_type_of_param(p)) for p in params])
    return found


def ctypes_kind(t):
    if t is None:
        return None
    if issubclass(t, (ctypes._Pointer, ctypes._CFuncPtr, ctypes.c_void_p, ctypes.c_char_p)):
        return "pointer"
    return (ctypes.sizeof(t), t(-1).value < 0)


def plain_exports(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return {n for n in names if not n.startswith("_Z")}


def header_constants():
    text = header_text()
    values = {n: int(v) for n, v in re.findall(r"#define (\w+) \(?(-?\d+)u?\)?", text)}
    values.update({n: int(v) for n, v in re.findall(r"\b([A-Z][A-Z_]+) = (\d+)", text)})
    return values


class Declarations(unittest.TestCase):
    def test_every_plain_export_of_the_library_is_declared(self):
        library = os.environ["SERVERLIB_LIBRARY"]
        exports = plain_exports(library)
        self.assertGreater(len(exports), 0)
        self.assertEqual(sorted(exports - set(serverlib.SIGNATURES)), [], "missing in the binding")
        self.assertEqual(sorted(set(serverlib.SIGNATURES) - exports), [], "not in the library")
        self.assertEqual(sorted(exports - set(header_prototypes())), [], "missing in serverlib.h")

    def test_types_agree_with_the_header(self):
        prototypes = header_prototypes()
        for name, (restype, argtypes) in serverlib.SIGNATURES.items():
            with self.subTest(name=name):
                result, params = prototypes[name]
                self.assertEqual(ctypes_kind(restype), result, "result")
                self.assertEqual([ctypes_kind(t) for t in argtypes], params, "parameters")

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

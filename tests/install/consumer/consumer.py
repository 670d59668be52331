# SPDX-License-Identifier: MIT
"""Frames one message through the installed library from Python. argv[1] is
the installed package's folder, argv[2] the library's: the package must
find the library of its own prefix, with no setting."""
import os
import sys

sys.path.insert(0, sys.argv[1])
import serverlib  # noqa: E402

lib = serverlib.Library()
with lib.processor() as pp:
    got = [(p.type, p.data()) for p in pp.feed(pp.frame(7, b"hi"))]
found = os.path.dirname(os.path.realpath(lib.c._name))
sys.exit(0 if got == [(7, b"hi")] and found == os.path.realpath(sys.argv[2]) else 1)

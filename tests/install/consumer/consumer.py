"""Frames one message through the installed library from Python. argv[1] is
the installed module's folder; the loader finds libserverlib.so.1 itself."""
import sys

sys.path.insert(0, sys.argv[1])
import serverlib  # noqa: E402

with serverlib.Library().processor() as pp:
    got = [(p.type, p.data()) for p in pp.feed(pp.frame(7, b"hi"))]
sys.exit(0 if got == [(7, b"hi")] else 1)

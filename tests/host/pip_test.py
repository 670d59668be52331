# SPDX-License-Identifier: MIT
"""pip installs the binding offline, as the README says, and the installed
package finds the library: through SERVERLIB_LIBRARY, and inside a wheel
that bundles it. Run it with Debian's own python3 (python3-venv,
python3-setuptools and python3-wheel installed); nothing is downloaded.

SERVERLIB_LIBRARY names the built library. The binding is copied into a
scratch folder first, so pip's in-tree build leaves the source tree alone.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BINDING = os.path.join(ROOT, "bindings", "python")

# Run by the installed interpreter, away from the source tree.
PROBE = """
import os, sys, serverlib
lib = serverlib.Library()
with lib.processor() as pp:
    got = [(p.type, p.data()) for p in pp.feed(pp.frame(7, b"hi"))]
assert got == [(7, b"hi")], got
print(serverlib.__version__)
print(os.path.dirname(serverlib.__file__))
print(lib.c._name)
"""


def read_version():
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.read().strip()


class PipInstall(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="serverlib-pip-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def install(self, bundle):
        """A venv with the binding installed; the library inside the wheel if bundle."""
        src = os.path.join(self.scratch, "src")
        shutil.copytree(BINDING, src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        if bundle:
            shutil.copy(os.environ["SERVERLIB_LIBRARY"], os.path.join(src, "serverlib", "libserverlib.so.1"))
        venv = os.path.join(self.scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", src],
                       check=True, capture_output=True, text=True)
        return python

    def probe(self, python, env):
        out = subprocess.run([python, "-c", PROBE], cwd=self.scratch, env=env, check=True,
                             capture_output=True, text=True).stdout.split("\n")
        return out[0], out[1], out[2]

    def test_installed_package_finds_the_library_from_the_setting(self):
        python = self.install(bundle=False)
        version, where, library = self.probe(python, dict(os.environ))
        self.assertEqual(version, read_version())
        self.assertTrue(where.startswith(os.path.join(self.scratch, "venv")), where)
        self.assertEqual(library, os.environ["SERVERLIB_LIBRARY"])

    def test_a_wheel_with_the_library_inside_needs_no_setting(self):
        python = self.install(bundle=True)
        env = {k: v for k, v in os.environ.items() if k not in ("SERVERLIB_LIBRARY", "LD_LIBRARY_PATH")}
        _, where, library = self.probe(python, env)
        self.assertEqual(library, os.path.join(where, "libserverlib.so.1"))


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: MIT
"""pip installs the binding offline, as the README says, and the installed
package finds the library: through SERVERLIB_LIBRARY, inside a wheel that
bundles it, and after the README's own steps, whose examples then run as
printed. Run it with Debian's own python3 (python3-venv installed);
nothing is downloaded. OTHER_PYTHON3, if set, is another python3 that
must build it too (one built apart may lack setuptools and wheel).

SERVERLIB_LIBRARY names the built library. The binding is copied into a
scratch folder first (links kept as links), so pip's in-tree build leaves
the source tree alone and a copy outside the tree is what is built.
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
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

    def install(self, bundle=False, tree=False, python=sys.executable):
        """A venv with the binding installed; the library inside the wheel if
        bundle, or built beside it in a copy of the source tree's layout if tree."""
        src = os.path.join(self.scratch, "tree", "bindings", "python") if tree else os.path.join(self.scratch, "src")
        shutil.copytree(BINDING, src, symlinks=True,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "libserverlib.so*"))
        if bundle:
            shutil.copy(os.environ["SERVERLIB_LIBRARY"], os.path.join(src, "serverlib", "libserverlib.so.1"))
        if tree:
            os.makedirs(os.path.join(self.scratch, "tree", "build"))
            shutil.copy(os.environ["SERVERLIB_LIBRARY"], os.path.join(self.scratch, "tree", "build", "libserverlib.so.1"))
        venv = os.path.join(self.scratch, "venv")
        subprocess.run([python, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", src],
                       check=True, capture_output=True, text=True)
        return python

    def no_setting(self):
        return {k: v for k, v in os.environ.items() if k not in ("SERVERLIB_LIBRARY", "LD_LIBRARY_PATH")}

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
        _, where, library = self.probe(python, self.no_setting())
        self.assertEqual(library, os.path.join(where, "libserverlib.so.1"))

    def test_after_the_readme_steps_its_examples_run_as_printed(self):
        python = self.install(tree=True)
        for readme, expected in [(os.path.join(ROOT, "README.md"), "1 b'hello'\n2 b'secret'\n"),
                                 (os.path.join(BINDING, "README.md"), "1 b'hello'\n2 b'secret'\n[(2, b'again'), (2, b'and again')]\n")]:
            with self.subTest(readme):
                with open(readme) as f:
                    example = next(b for b in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                                   if "serverlib.Library()" in b)
                run = subprocess.run([python, "-c", example], cwd=self.scratch, env=self.no_setting(),
                                     capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stdout), (0, expected), run.stderr)

    def test_another_python3_builds_it_with_the_standard_library_alone(self):
        other = os.environ.get("OTHER_PYTHON3") or sys.executable
        python = self.install(bundle=True, python=other)
        version, _, _ = self.probe(python, self.no_setting())
        self.assertEqual(version, read_version())
        out = os.path.join(self.scratch, "out")
        os.makedirs(out)
        # -S: no site-packages, so neither setuptools nor wheel can help.
        subprocess.run([other, "-S", "-c", "import sys; sys.path.insert(0, sys.argv[1]); import build_backend; "
                        "build_backend.build_wheel(sys.argv[2]); build_backend.build_sdist(sys.argv[2])",
                        os.path.join(self.scratch, "src"), out], check=True, capture_output=True, text=True)
        dist = "serverlib-" + read_version()
        self.assertEqual(sorted(os.listdir(out)), [dist + "-py3-none-linux_x86_64.whl", dist + ".tar.gz"])
        with tarfile.open(os.path.join(out, dist + ".tar.gz")) as sdist:
            version = sdist.getmember(dist + "/serverlib/VERSION")
            self.assertTrue(version.isfile())
            self.assertEqual(sdist.extractfile(version).read().decode().strip(), read_version())

if __name__ == "__main__":
    unittest.main()

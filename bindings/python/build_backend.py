# SPDX-License-Identifier: MIT
"""The package's own build backend (PEP 517), in the standard library
alone: pip builds the wheel offline with any python3 of 3.11 or later,
with no setuptools or wheel package installed (a python3 built apart, first
on the PATH, often has neither).

The wheel carries a libserverlib.so.1 when one is at hand: serverlib/'s own
copy, else the one `make` built beside this folder in the source tree
(../../build/). It is then tagged for this platform; without one it is
pure Python and finds the library on the system (help(serverlib)).
"""

import base64
import hashlib
import io
import os
import sysconfig
import tarfile
import tomllib
import zipfile
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "serverlib"
SONAME = "libserverlib.so.1"


def _project() -> Dict[str, Any]:
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        project: Dict[str, Any] = tomllib.load(f)["project"]
    with open(os.path.join(HERE, PACKAGE, "VERSION")) as f:
        project["version"] = f.read().strip()
    return project


def _metadata(project: Dict[str, Any]) -> str:
    lines: List[str] = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "Requires-Python: " + project["requires-python"],
             "License: " + project["license"]["text"]]
    lines += ["Author: " + a["name"] for a in project.get("authors", [])]
    lines += ["Keywords: " + ",".join(project.get("keywords", []))]
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines += ["Project-URL: %s, %s" % pair for pair in project.get("urls", {}).items()]
    with open(os.path.join(HERE, project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    return "\n".join(lines + ["Description-Content-Type: text/markdown", "", readme])


def _library() -> Optional[str]:
    """The library to carry, or None."""
    for place in (os.path.join(HERE, PACKAGE, SONAME), os.path.join(HERE, "..", "..", "build", SONAME)):
        if os.path.isfile(place):
            return os.path.realpath(place)
    return None


def _package_files() -> List[Tuple[str, str]]:
    """(path in the package, file) of every file the package ships."""
    folder = os.path.join(HERE, PACKAGE)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".py") or n in ("py.typed", "VERSION"))
    return [(PACKAGE + "/" + n, os.path.join(folder, n)) for n in names]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    project = _project()
    library = _library()
    files = _package_files() + ([(PACKAGE + "/" + SONAME, library)] if library else [])
    tag = "py3-none-" + (sysconfig.get_platform().replace("-", "_").replace(".", "_") if library else "any")
    dist = "%s-%s" % (project["name"], project["version"])
    info = dist + ".dist-info/"
    extra = {info + "METADATA": _metadata(project).encode(),
             info + "WHEEL": ("Wheel-Version: 1.0\nGenerator: serverlib build_backend\nRoot-Is-Purelib: %s\n"
                              "Tag: %s\n" % ("false" if library else "true", tag)).encode(),
             info + "top_level.txt": (PACKAGE + "\n").encode()}
    for licence in (os.path.join(HERE, "LICENSE"), os.path.join(HERE, "..", "..", "LICENSE")):
        if os.path.isfile(licence):
            with open(licence, "rb") as f:
                extra[info + "LICENSE"] = f.read()
            break
    name = "%s-%s.whl" % (dist, tag)
    record: List[str] = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, path in files:
            with open(path, "rb") as f:
                data = f.read()
            info_entry = zipfile.ZipInfo(arcname, (2026, 1, 1, 0, 0, 0))
            info_entry.external_attr = (0o755 if arcname.endswith(".so.1") else 0o644) << 16
            whl.writestr(info_entry, data, zipfile.ZIP_DEFLATED)
            record.append(_record_line(arcname, data))
        for arcname, data in extra.items():
            whl.writestr(zipfile.ZipInfo(arcname, (2026, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
            record.append(_record_line(arcname, data))
        record.append(info + "RECORD,,")
        whl.writestr(zipfile.ZipInfo(info + "RECORD", (2026, 1, 1, 0, 0, 0)), "\n".join(record) + "\n")
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    project = _project()
    dist = "%s-%s" % (project["name"], project["version"])
    name = dist + ".tar.gz"
    shipped = ["pyproject.toml", "build_backend.py", project["readme"]]
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in shipped:
            tar.add(os.path.join(HERE, rel), dist + "/" + rel)
        for arcname, path in _package_files():
            tar.add(path, dist + "/" + arcname)
        pkg_info = _metadata(project).encode()
        entry = tarfile.TarInfo(dist + "/PKG-INFO")
        entry.size = len(pkg_info)
        tar.addfile(entry, io.BytesIO(pkg_info))
    return name

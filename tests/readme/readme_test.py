#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's shell blocks that a reader runs, run as printed.

A fenced ```sh block right below the line <!-- readme: run --> is run with
sh -e from a scratch folder whose build/ is the build tree under test, in a
network namespace of its own, so the fixed ports it names meet no other
program on the machine. A block below <!-- readme: service --> is the
operator's road, which needs a running systemd: it is checked instead, each
file it names under /etc against the unit the build made, the unit it names
against that unit's name, and each metrics address against the settings
file. Blocks without a marker are left alone, so sections that show output
or slow commands can be added freely.

Usage: readme_test.py README BUILD_DIR UNIT SETTINGS_FILE SYSCONFDIR
Exits 77 (skipped) when this machine cannot make a network namespace.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- readme: (run|service) -->$")
SKIPPED = 77


class Failed(Exception):
    pass


def marked_blocks(text):
    """(kind, line number, code) of every marked block; a marker above no block fails."""
    lines = text.splitlines()
    blocks = []
    for at, line in enumerate(lines):
        mark = MARK.match(line.strip())
        if not mark:
            continue
        if at + 1 >= len(lines) or lines[at + 1] != "```sh" or "```" not in lines[at + 2:]:
            raise Failed(f"README line {at + 1}: {line.strip()} is not right above a ```sh block")
        end = lines.index("```", at + 2)
        blocks.append((mark.group(1), at + 1, "\n".join(lines[at + 2:end]) + "\n"))
    return blocks


def namespaces_work():
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    return probe.returncode == 0


def run(code, line, build_dir):
    """Runs one block as printed; whatever it left running is ended with it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VOICE_RELAY")}
    with tempfile.TemporaryDirectory() as scratch:
        os.symlink(os.path.abspath(build_dir), os.path.join(scratch, "build"))
        script = os.path.join(scratch, "block.sh")
        with open(script, "w") as f:
            f.write("set -eu\n" + code)
        proc = subprocess.Popen(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec sh "$0"', script],
                                cwd=scratch, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            out = "(did not end within 180 s)"
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        print(f"README line {line}: exit {proc.returncode}\n{out}")
        if proc.returncode != 0:
            raise Failed(f"the block below README line {line} fails as printed")


def check_service(code, line, unit_path, settings_path, sysconfdir):
    """The operator's block names the files, unit and metrics address the service uses."""
    with open(unit_path) as f:
        unit = f.read()
    with open(settings_path) as f:
        settings = f.read()
    name = os.path.basename(unit_path)[: -len(".service")]
    problems = []
    for path in sorted(set(re.findall(r"/etc/[\w./-]*\w", code))):
        if sysconfdir + path[len("/etc"):] not in unit:
            problems.append(f"{path}: the unit reads no such file")
    for unit_name in re.findall(r"(?:systemctl [\w-]+(?: --now)?|journalctl -u) ([\w@.-]+)", code):
        if unit_name not in (name, name + ".service"):
            problems.append(f"{unit_name}: the unit is {name}")
    for port in re.findall(r"127\.0\.0\.1:(\d+)/metrics", code):
        if f"--metrics-port {port}" not in settings:
            problems.append(f"metrics on port {port}: the settings file serves them elsewhere")
    if not re.search(r"journalctl -u", code) or not re.search(r"systemctl (enable --now|start)", code):
        problems.append("it does not show how to start the service and read its logs")
    print(f"README line {line}: the operator's block", "checked" if not problems else "\n  ".join([""] + problems))
    if problems:
        raise Failed(f"the operator's block below README line {line} does not match the service")


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    readme, build_dir, unit, settings, sysconfdir = argv[1:]
    try:
        with open(readme) as f:
            blocks = marked_blocks(f.read())
        if not any(kind == "run" for kind, _, _ in blocks):
            raise Failed("the README marks no block to run")
        if not any(kind == "service" for kind, _, _ in blocks):
            raise Failed("the README marks no operator's block")
        if not namespaces_work():
            print("readme_test: cannot make a network namespace here (unshare --net needs root); skipped")
            return SKIPPED
        for kind, line, code in blocks:
            if kind == "run":
                run(code, line, build_dir)
            else:
                check_service(code, line, unit, settings, sysconfdir)
    except Failed as why:
        print("FAILED:", why)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts a build's tests from ctest's JUnit report, and sums the builds.

  test_counts.py build NAME DIR STATUS SECONDS
      DIR holds make-test.xml (ctest --output-junit) and make-test.log.
      STATUS is ctest's exit status, or "unbuilt" when the build failed.
      Prints the output of every test that did not pass, then
      "NAME: N passed, M failed, K skipped (S s)", and keeps "N M K" in
      DIR/make-test.counts. A test that runs a suite of its own (JUnit,
      NUnit) and leaves that suite's reports (JUnit or NUnit 2 XML) in
      DIR/junit/TEST/*.xml counts as the cases in them, and as one more failure when it failed
      without a failed case to show for it (a crash, say).
  test_counts.py total DIR...
      Prints the sum, "N passed, M failed[, K skipped]", also into the file
      named by COUNTS_FILE (as "N M K") when that is set; exits 1 if
      anything failed.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

COUNTS = "make-test.counts"
REPORTS = "junit"  # DIR/junit/TEST/*.xml: the cases of the test named TEST
# NUnit 2 results that are neither a pass nor a failure.
NUNIT_SKIPPED = {"Ignored", "Skipped", "Inconclusive"}


def outcome(case):
    """passed, failed or skipped, as ctest itself counts a <testcase>."""
    status = case.get("status")
    if status == "run":
        return "passed"
    if status == "disabled":
        return "skipped"
    # Not run: skipped when the test said so (SKIP_RETURN_CODE,
    # SKIP_REGULAR_EXPRESSION); a missing executable or fixture fails.
    skipped = case.find("skipped")
    if status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_"):
        return "skipped"
    return "failed"


def own_cases(folder, test):
    """The <testcase>s (JUnit) and <test-case>s (NUnit 2) of the reports the
    test left, or None when it left none, or one that does not parse."""
    cases = []
    for report in sorted(glob.glob(os.path.join(folder, REPORTS, glob.escape(test), "*.xml"))):
        try:
            root = ET.parse(report).getroot()
        except (OSError, ET.ParseError):
            return None
        cases.extend(root.iter("testcase"))
        cases.extend(root.iter("test-case"))
    return cases or None


def own_outcome(case):
    """passed, failed or skipped, as JUnit's or NUnit's report says of a case."""
    if case.tag == "test-case":
        if case.get("success") == "True":
            return "passed"
        return "skipped" if case.get("result") in NUNIT_SKIPPED else "failed"
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    return "skipped" if case.find("skipped") is not None else "passed"


def show_own_failure(test, case):
    if case.tag == "test-case":
        print(f"FAILED {test}: {case.get('name')} ({case.get('result')})")
        print((case.findtext("./*/message") or "").strip())
        return
    reason = case.find("failure")
    if reason is None:
        reason = case.find("error")
    print(f"FAILED {test}: {case.get('classname', '')} {case.get('name')} ({reason.get('message', '')})")
    print("\n".join((reason.text or "").rstrip("\n").splitlines()[:20]))  # the trace's top


def show_failure(case):
    reason = case.find("failure")
    if reason is None:
        reason = case.find("skipped")
    message = reason.get("message", "") if reason is not None else ""
    print(f"FAILED {case.get('name')} ({case.get('status')}{': ' + message if message else ''})")
    out = case.findtext("system-out") or ""
    if out:
        print(out.rstrip("\n"))


def build(name, folder, status, seconds):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    report = os.path.join(folder, "make-test.xml")
    cases = None
    if status != "unbuilt":
        try:
            cases = ET.parse(report).getroot().iter("testcase")
        except (OSError, ET.ParseError):
            pass
    for case in cases or ():
        result = outcome(case)
        own = own_cases(folder, case.get("name")) if result != "skipped" else None
        for inner in own or ():
            inner_result = own_outcome(inner)
            counts[inner_result] += 1
            if inner_result == "failed":
                show_own_failure(case.get("name"), inner)
        if own and (result != "failed" or any(own_outcome(c) == "failed" for c in own)):
            continue
        counts[result] += 1
        if result == "failed":
            show_failure(case)
    if status == "unbuilt":
        counts["failed"] = 1
    elif counts["failed"] == 0 and (status != "0" or cases is None):
        # ctest stopped before it could report a test, e.g. a discovery error.
        with open(os.path.join(folder, "make-test.log"), errors="replace") as log:
            print("".join(log.readlines()[-30:]), end="")
        counts["failed"] = 1
    print(f"{name}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped ({seconds} s)")
    with open(os.path.join(folder, COUNTS), "w") as out:
        out.write(f"{counts['passed']} {counts['failed']} {counts['skipped']}\n")


def total(folders):
    passed = failed = skipped = 0
    for folder in folders:
        try:
            with open(os.path.join(folder, COUNTS)) as counts:
                p, f, s = (int(n) for n in counts.read().split())
        except (OSError, ValueError):
            p, f, s = 0, 1, 0  # the build's step never finished
        passed, failed, skipped = passed + p, failed + f, skipped + s
    line = f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else "")
    print(line)
    if os.environ.get("COUNTS_FILE"):
        with open(os.environ["COUNTS_FILE"], "w") as out:
            out.write(f"{passed} {failed} {skipped}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "build":
        build(*sys.argv[2:])
    elif len(sys.argv) > 2 and sys.argv[1] == "total":
        sys.exit(total(sys.argv[2:]))
    else:
        sys.exit(__doc__)

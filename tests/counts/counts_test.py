# SPDX-License-Identifier: MIT
"""scripts/test_counts.py against a real ctest: each outcome a test can have
is counted as ctest itself counts it, and a run that leaves no report, or a
tree that did not build, is a failure, never a silent zero.

Run by ctest with COUNTS_SCRIPT, CMAKE and CTEST in the environment.
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.environ["COUNTS_SCRIPT"]

# One test of each outcome: name, how it ends.
PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.22)
    project(outcomes NONE)
    enable_testing()
    add_test(NAME passes COMMAND sh -c "exit 0")
    add_test(NAME fails COMMAND sh -c "echo the reason it fails; exit 3")
    add_test(NAME skips COMMAND sh -c "exit 77")
    set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME says_skipped COMMAND sh -c "echo '[  SKIPPED ]'")
    set_tests_properties(says_skipped PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
    add_test(NAME disabled COMMAND sh -c "exit 1")
    set_tests_properties(disabled PROPERTIES DISABLED TRUE)
    add_test(NAME not_found COMMAND ${CMAKE_BINARY_DIR}/no-such-program)
    add_test(NAME times_out COMMAND sleep 30)
    set_tests_properties(times_out PROPERTIES TIMEOUT 1)
    """)


def counts(args, env=None):
    run = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                         env={**os.environ, **(env or {})})
    return run.returncode, run.stdout


class BuildCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        src = os.path.join(cls.tmp.name, "src")
        cls.tree = os.path.join(cls.tmp.name, "tree")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        subprocess.run([os.environ["CMAKE"], "-S", src, "-B", cls.tree], check=True, capture_output=True)
        with open(os.path.join(cls.tree, "make-test.log"), "w") as log:
            cls.status = subprocess.run([os.environ["CTEST"], "--test-dir", cls.tree, "-j", "4",
                                         "--output-junit", "make-test.xml"], stdout=log, stderr=log).returncode

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_outcome_counts_as_ctest_counts_it(self):
        self.assertNotEqual(self.status, 0)
        _, out = counts(["build", "outcomes", self.tree, str(self.status), "5"])
        self.assertEqual(out.splitlines()[-1], "outcomes: 1 passed, 3 failed, 3 skipped (5 s)")
        with open(os.path.join(self.tree, "make-test.counts")) as f:
            self.assertEqual(f.read(), "1 3 3\n")
        for failed in ("fails", "not_found", "times_out"):
            self.assertIn(f"FAILED {failed} ", out)
        self.assertIn("the reason it fails", out)

    def test_no_report_is_one_failure(self):
        # what happened, ctest's status, report left, last line: a ctest
        # stopped by a discovery error writes no report; a tree that did not
        # build runs nothing.
        for what, status, report, line in (
                ("ctest stopped", "8", False, "b: 0 passed, 1 failed, 0 skipped (1 s)"),
                ("ctest passed", "0", False, "b: 0 passed, 1 failed, 0 skipped (1 s)"),
                ("ctest failed, report clean", "8", True, "b: 1 passed, 1 failed, 0 skipped (1 s)"),
                ("unbuilt", "unbuilt", True, "b: 0 passed, 1 failed, 0 skipped (1 s)")):
            with self.subTest(what), tempfile.TemporaryDirectory() as tree:
                with open(os.path.join(tree, "make-test.log"), "w") as log:
                    log.write("CMake Error: discovery failed\n")
                if report:
                    with open(os.path.join(tree, "make-test.xml"), "w") as xml:
                        xml.write('<testsuite><testcase name="a" status="run"/></testsuite>')
                _, out = counts(["build", "b", tree, status, "1"])
                self.assertEqual(out.splitlines()[-1], line)

    def test_a_suite_report_counts_its_cases_in_the_test_s_place(self):
        # what, the test's ctest status, its report (None: none), last line
        nunit = ('<test-results><test-suite><results>'
                 '<test-case name="A.passes" executed="True" result="Success" success="True"/>'
                 '<test-case name="A.fails" executed="True" result="Failure" success="False">'
                 '<failure><message>the reason</message></failure></test-case>'
                 '<test-case name="A.ignored" executed="False" result="Ignored"/>'
                 '<test-case name="A.broken" executed="False" result="NotRunnable"/>'
                 '</results></test-suite></test-results>')
        junit = ('<testsuite><testcase classname="J" name="passes"/>'
                 '<testcase classname="J" name="fails"><failure message="the reason"/></testcase>'
                 '<testcase classname="J" name="errs"><error message="thrown"/></testcase>'
                 '<testcase classname="J" name="skips"><skipped/></testcase></testsuite>')
        clean = '<testsuite><testcase classname="J" name="passes"/></testsuite>'
        for what, status, report, line in (
                ("NUnit", "failed", nunit, "b: 2 passed, 2 failed, 1 skipped (1 s)"),
                ("JUnit", "failed", junit, "b: 2 passed, 2 failed, 1 skipped (1 s)"),
                ("clean report, the test failed after it", "failed", clean, "b: 2 passed, 1 failed, 0 skipped (1 s)"),
                ("clean report, the test passed", "run", clean, "b: 2 passed, 0 failed, 0 skipped (1 s)"),
                ("no report: the test counts as itself", "failed", None, "b: 1 passed, 1 failed, 0 skipped (1 s)"),
                ("a report that does not parse", "run", "<testsuite>", "b: 2 passed, 0 failed, 0 skipped (1 s)")):
            with self.subTest(what), tempfile.TemporaryDirectory() as tree:
                with open(os.path.join(tree, "make-test.xml"), "w") as xml:
                    xml.write('<testsuite><testcase name="other" status="run"/>'
                              '<testcase name="suite" status="%s"/></testsuite>' % status)
                if report is not None:
                    os.makedirs(os.path.join(tree, "junit", "suite"))
                    with open(os.path.join(tree, "junit", "suite", "report.xml"), "w") as xml:
                        xml.write(report)
                _, out = counts(["build", "b", tree, "0" if status == "run" else "8", "1"])
                self.assertEqual(out.splitlines()[-1], line)
                if report in (nunit, junit):
                    self.assertIn("the reason", out)


class OwnReports(unittest.TestCase):
    # A test that runs a suite of its own counts as the cases of the JUnit
    # report it leaves in junit/<test>/: what the report says, how the test
    # ended, the counts.
    CASE = '<testcase classname="Suite" name="%s">%s</testcase>'
    FAILED = '<failure message="expected 2">at Suite.java:9</failure>'

    def test_a_suites_report_counts_case_by_case(self):
        passing, failing = self.CASE % ("a", ""), self.CASE % ("b", self.FAILED)
        skipped, errored = self.CASE % ("c", "<skipped/>"), self.CASE % ("d", "<error message='boom'/>")
        for what, report, status, line in (
                ("all pass", passing * 3, "run", "o: 3 passed, 0 failed, 0 skipped (1 s)"),
                ("one fails", passing + failing + skipped, "fail", "o: 1 passed, 1 failed, 1 skipped (1 s)"),
                ("an error", passing + errored, "fail", "o: 1 passed, 1 failed, 0 skipped (1 s)"),
                ("failed beyond its report", passing * 2, "fail", "o: 2 passed, 1 failed, 0 skipped (1 s)"),
                ("a report with no case", "", "run", "o: 1 passed, 0 failed, 0 skipped (1 s)"),
                ("a torn report", "<testcase", "fail", "o: 0 passed, 1 failed, 0 skipped (1 s)")):
            with self.subTest(what), tempfile.TemporaryDirectory() as tree:
                ctest_case = '<testcase name="java.suite" status="%s"%s' % (
                    "run" if status == "run" else "fail", "/>" if status == "run" else
                    "><failure message='Failed'/><system-out>the runner's output</system-out></testcase>")
                with open(os.path.join(tree, "make-test.xml"), "w") as xml:
                    xml.write("<testsuite>%s</testsuite>" % ctest_case)
                os.makedirs(os.path.join(tree, "junit", "java.suite"))
                with open(os.path.join(tree, "junit", "java.suite", "TEST-suite.xml"), "w") as xml:
                    xml.write("<testsuite>%s</testsuite>" % report)
                _, out = counts(["build", "o", tree, "0" if status == "run" else "8", "1"])
                self.assertEqual(out.splitlines()[-1], line)
                if "failure" in report:
                    self.assertIn("FAILED java.suite: Suite b (expected 2)", out)
                    self.assertIn("at Suite.java:9", out)


class Total(unittest.TestCase):
    def test_sums_the_builds_and_writes_one_line(self):
        # counts of each build (None: it never finished), line, COUNTS_FILE, status
        cases = (
            (["3 0 0", "2 0 0"], "5 passed, 0 failed", "5 0 0", 0),
            (["3 0 1", "2 1 0", "1 0 2"], "6 passed, 1 failed, 3 skipped", "6 1 3", 1),
            (["3 0 0", None], "3 passed, 1 failed", "3 1 0", 1),
        )
        for builds, line, written, status in cases:
            with self.subTest(line), tempfile.TemporaryDirectory() as tmp:
                dirs = []
                for i, build in enumerate(builds):
                    dirs.append(os.path.join(tmp, str(i)))
                    os.makedirs(dirs[-1])
                    if build is not None:
                        with open(os.path.join(dirs[-1], "make-test.counts"), "w") as f:
                            f.write(build + "\n")
                counts_file = os.path.join(tmp, "counts")
                code, out = counts(["total", *dirs], {"COUNTS_FILE": counts_file})
                self.assertEqual((out, code), (line + "\n", status))
                with open(counts_file) as f:
                    self.assertEqual(f.read(), written + "\n")


if __name__ == "__main__":
    unittest.main()

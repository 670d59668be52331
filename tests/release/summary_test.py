#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""bench/summary.py's verdicts when a missed target is measured again.

A target counts as missed only when it missed twice; a target that met the
first time keeps that figure even when a figure it shares was measured
again for another target; the filters ask for both figures of every miss,
per process; the last line counts the misses and says ratios drift.
"""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import summary  # noqa: E402


class FakeRun:
    def __init__(self, role):
        self.role = role


CIPHER, MAIN = FakeRun("cipher"), FakeRun("main")

# name, first figure, figure measured again, goal, run, benchmarks, at_most
TARGETS = [
    ("met at once", 2.5, 1.5, 2.0, CIPHER, ["A", "Shared"], False),
    ("met when measured again", 1.9, 2.1, 2.0, CIPHER, ["B", "Shared"], False),
    ("missed twice", 0.9, 0.8, 2.0, MAIN, ["C", "D"], False),
    ("within, at most", 1.5, 2.5, 2.0, CIPHER, ["E"], True),
    ("over, at most", 2.5, 2.4, 2.0, CIPHER, ["F"], True),
]


def measured(again):
    targets = summary.Targets()
    for name, first, second, goal, run, benches, at_most in TARGETS:
        targets.check("group: target", name, second if again else first, goal, run, benches, at_most)
    return targets


class Remeasuring(unittest.TestCase):
    def test_only_a_miss_measured_twice_counts(self):
        results = dict((t["name"], (t["value"], text))
                       for t, text in summary.outcomes(measured(False), measured(True), {"cipher", "main"}))
        self.assertEqual(results["met at once"], (2.5, "met"))
        self.assertEqual(results["met when measured again"], (2.1, "met when measured again (1.90, then 2.10)"))
        self.assertEqual(results["missed twice"], (0.8, "MISSED twice (0.90, then 0.80)"))
        self.assertEqual(results["within, at most"], (1.5, "met"))
        self.assertEqual(results["over, at most"], (2.4, "MISSED twice (2.50, then 2.40)"))

    def test_a_miss_not_measured_again_stays_a_plain_miss(self):
        results = dict((t["name"], text) for t, text in summary.outcomes(measured(False), measured(True), {"main"}))
        self.assertEqual(results["met when measured again"], "MISSED")
        self.assertEqual(results["missed twice"], "MISSED twice (0.90, then 0.80)")

    def test_filters_name_both_figures_of_each_miss_per_process(self):
        filters = summary.misses_filters(measured(False))
        self.assertEqual(filters, {"cipher": "^(B|F|Shared)(/|$)", "main": "^(C|D)(/|$)"})

    def test_summary_and_last_line_count_the_misses(self):
        results = summary.outcomes(measured(False), measured(True), {"cipher", "main"})
        header, rows = summary.summary_table(results)
        self.assertEqual(rows, [["group", "target", "0.80 to 2.50", "2 of 5 MISSED (1 on a second measurement)"]])
        line = summary.closing_line(results, {"cipher", "main"})
        self.assertTrue(line.startswith("2 of 5 targets missed, each miss measured twice."), line)
        self.assertIn("drift", line)


if __name__ == "__main__":
    unittest.main()

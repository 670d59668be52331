# SPDX-License-Identifier: MIT
# The test run's own counting (scripts/test_counts.py) against this ctest:
# a failure it missed would be a failure nobody sees. No library code runs,
# so the sanitizer builds leave it out.
add_test(NAME counts.from_junit COMMAND ${SERVERLIB_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/counts/counts_test.py -v)
set_tests_properties(counts.from_junit PROPERTIES
  LABELS plain-only
  TIMEOUT 120
  ENVIRONMENT "COUNTS_SCRIPT=${PROJECT_SOURCE_DIR}/scripts/test_counts.py;CMAKE=${CMAKE_COMMAND};CTEST=${CMAKE_CTEST_COMMAND};PYTHONDONTWRITEBYTECODE=1")

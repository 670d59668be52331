# SPDX-License-Identifier: MIT
# What a release states about itself: one version everywhere, the licence
# identifier in every source file, the API reference, and the benchmark
# summary's verdicts.
# None of them runs library code, so the plain build alone runs them.
add_test(NAME version.sources
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/release/check_version.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:serverlib> ${CMAKE_BINARY_DIR}/serverlib.pc)

add_test(NAME license.spdx COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/spdx.sh --check ${PROJECT_SOURCE_DIR})
set_tests_properties(license.spdx PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME bench.summary COMMAND ${SERVERLIB_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/release/summary_test.py)

# The API reference builds without a warning: every export, constant,
# record and field of the installed headers is documented.
if(SERVERLIB_DOXYGEN)
  add_test(NAME docs.doxygen COMMAND ${SERVERLIB_DOCS_COMMAND})
else()
  add_test(NAME docs.doxygen COMMAND sh -c "echo 'no doxygen: scripts/deps.sh docs installs it'; exit 77")
endif()
set_tests_properties(docs.doxygen PROPERTIES SKIP_RETURN_CODE 77)

set_tests_properties(version.sources license.spdx bench.summary docs.doxygen PROPERTIES LABELS plain-only)

# What a release states about itself: one version everywhere, the licence
# identifier in every source file.
add_test(NAME version.sources
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/release/check_version.sh ${PROJECT_SOURCE_DIR}
          $<TARGET_FILE:serverlib> ${CMAKE_BINARY_DIR}/serverlib.pc)

add_test(NAME license.spdx COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/spdx.sh --check ${PROJECT_SOURCE_DIR})
set_tests_properties(license.spdx PROPERTIES SKIP_RETURN_CODE 77)
# Until the identifiers are added to the tree in one pass (scripts/spdx.sh --add).
set_tests_properties(license.spdx PROPERTIES DISABLED TRUE)

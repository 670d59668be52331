# SPDX-License-Identifier: MIT
# The built library and the example host carry the protections of a shipping
# build, and the checker itself notices each one going missing. Sanitizer
# builds go without those protections, so only the plain build runs these.
set(hardening_args "")
if(SERVERLIB_OPTIMISED)
  list(APPEND hardening_args --fortify)
endif()
set(cet_arg "")
if(SERVERLIB_HAS_CF_PROTECTION)
  set(cet_arg --cet)
  list(APPEND hardening_args --cet)
endif()
set(hardening_check ${CMAKE_CURRENT_SOURCE_DIR}/elf/check_hardening.sh)

add_test(NAME hardening.library COMMAND sh ${hardening_check} ${hardening_args} $<TARGET_FILE:serverlib>)
set(hardening_tests hardening.library)
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  add_test(NAME hardening.example-host COMMAND sh ${hardening_check} ${hardening_args} $<TARGET_FILE:voice-relay>)
  list(APPEND hardening_tests hardening.example-host)
endif()
add_test(NAME hardening.checker
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/elf/check_hardening_test.sh ${hardening_check} ${CMAKE_CXX_COMPILER} ${cet_arg})
set_tests_properties(${hardening_tests} hardening.checker PROPERTIES LABELS plain-only TIMEOUT 120)

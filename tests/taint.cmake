# SPDX-License-Identifier: MIT
# The secret-taint run: the cipher under valgrind's memcheck with keys and
# data marked unknown, failing on any branch or address that depends on
# them (taint/secret_taint.cpp lists the cases). Valgrind and the sanitizer
# runtimes do not mix, so only the plain build registers it.
if(SERVERLIB_SANITIZE STREQUAL "")
  find_path(SERVERLIB_VALGRIND_INCLUDE valgrind/memcheck.h)
  if(SERVERLIB_VALGRIND AND SERVERLIB_VALGRIND_INCLUDE)
    add_executable(secret_taint taint/secret_taint.cpp)
    target_include_directories(secret_taint PRIVATE ${SERVERLIB_VALGRIND_INCLUDE})
    target_link_libraries(secret_taint PRIVATE serverlib_internal)
    add_test(NAME secret_taint
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/taint/run_taint.sh ${SERVERLIB_VALGRIND} $<TARGET_FILE:secret_taint>)
  else()
    add_test(NAME secret_taint
      COMMAND sh -c "echo 'skipped: valgrind not found (Debian package valgrind)'; exit 77")
  endif()
  set_tests_properties(secret_taint PROPERTIES SKIP_RETURN_CODE 77 LABELS plain-only TIMEOUT 600)
endif()

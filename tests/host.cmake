# The host-level test: python3 loads the shared library with ctypes, as a
# host program would. An instrumented library cannot be loaded into an
# uninstrumented interpreter, so only the plain build runs it.
find_program(SERVERLIB_PYTHON3 python3 REQUIRED)
add_test(NAME host.roads
  COMMAND ${SERVERLIB_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/host/host_test.py -v)
set_tests_properties(host.roads PROPERTIES
  LABELS plain-only
  TIMEOUT 300
  ENVIRONMENT "SERVERLIB_LIBRARY=$<TARGET_FILE:serverlib>;PYTHONDONTWRITEBYTECODE=1")

# SPDX-License-Identifier: MIT
# Host-level tests: the library as programs in other languages meet it.

# A strict C99 host on serverlib.h alone. It starts threads, so the
# ThreadSanitizer build runs it too, as does the AddressSanitizer one.
add_executable(c_host ${CMAKE_CURRENT_SOURCE_DIR}/host/c_host.c)
set_target_properties(c_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_host PRIVATE -pedantic -Wstrict-prototypes)
target_link_libraries(c_host PRIVATE serverlib)
add_test(NAME host.c COMMAND c_host)
set_tests_properties(host.c PROPERTIES LABELS concurrent TIMEOUT 120)

# python3 loads the library through the binding module, as a Python host
# would. An instrumented library cannot be loaded into an uninstrumented
# interpreter, so only the plain build runs these. The binding's own checks
# run on Debian's python3 (see tests/CMakeLists.txt).
function(serverlib_python_test name script python)
  add_test(NAME ${name} COMMAND ${python} ${CMAKE_CURRENT_SOURCE_DIR}/host/${script} -v)
  set_tests_properties(${name} PROPERTIES
    LABELS plain-only
    TIMEOUT 300
    ENVIRONMENT "SERVERLIB_LIBRARY=$<TARGET_FILE:serverlib>;PYTHONDONTWRITEBYTECODE=1;CC=${CMAKE_C_COMPILER};OTHER_PYTHON3=${SERVERLIB_PYTHON3}")
endfunction()
serverlib_python_test(host.roads host_test.py ${SERVERLIB_PYTHON3})
serverlib_python_test(host.binding binding_test.py ${SERVERLIB_DEBIAN_PYTHON3})
serverlib_python_test(host.misuse misuse_test.py ${SERVERLIB_DEBIAN_PYTHON3})
serverlib_python_test(host.leaks leak_test.py ${SERVERLIB_DEBIAN_PYTHON3})
serverlib_python_test(host.pip pip_test.py ${SERVERLIB_DEBIAN_PYTHON3})

add_test(NAME host.readme_c_example
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}
          -DCC=${CMAKE_C_COMPILER} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/readme_example.c
          -P ${CMAKE_CURRENT_SOURCE_DIR}/host/readme_example.cmake)

# A typed host on the binding: Debian's mypy --strict checks it with the
# binding's hints (an untyped public name fails it), and it runs.
find_program(SERVERLIB_MYPY mypy PATHS /usr/bin NO_DEFAULT_PATH)
if(SERVERLIB_MYPY)
  add_test(NAME host.typed COMMAND ${SERVERLIB_MYPY} --strict --no-incremental --cache-dir=/dev/null
    ${CMAKE_CURRENT_SOURCE_DIR}/host/typed_host.py)
  set_tests_properties(host.typed PROPERTIES LABELS plain-only
    ENVIRONMENT "MYPYPATH=${PROJECT_SOURCE_DIR}/bindings/python")
else()
  add_test(NAME host.typed COMMAND ${CMAKE_COMMAND} -E echo "mypy missing (scripts/deps.sh base installs it)")
  set_tests_properties(host.typed PROPERTIES LABELS plain-only SKIP_REGULAR_EXPRESSION "mypy missing")
endif()
add_test(NAME host.typed_run COMMAND ${SERVERLIB_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/host/typed_host.py)
set_tests_properties(host.typed_run PROPERTIES LABELS plain-only TIMEOUT 120
  ENVIRONMENT "SERVERLIB_LIBRARY=$<TARGET_FILE:serverlib>;PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python")

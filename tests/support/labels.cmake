# SPDX-License-Identifier: MIT
# labels.cmake - a test's labels, read from its name.
#
# The part of the name before the first dot is its suite; a suite ending in
# Concurrent labels the test concurrent, one ending in PlainOnly labels it
# plain-only. Parameterised and typed forms count too
# (Prefix/SocketConcurrent.Case/0, ListPlainOnly/1.Case).
#
# tests/CMakeLists.txt includes this file and calls serverlib_attach_labels()
# once, after every registration. GoogleTest cases are known only when ctest
# lists them, so ctest includes this file again, after discovery, and labels
# them with serverlib_label_discovered().
set(SERVERLIB_LABELS_FILE ${CMAKE_CURRENT_LIST_FILE})

# serverlib_labels_of(<var> <test name>): the labels the name carries.
function(serverlib_labels_of var name)
  set(labels "")
  string(REGEX MATCH "^[^.]*" suite "${name}")
  if(suite MATCHES "Concurrent(/[0-9]+)?$")
    list(APPEND labels concurrent)
  endif()
  if(suite MATCHES "PlainOnly(/[0-9]+)?$")
    list(APPEND labels plain-only)
  endif()
  set(${var} ${labels} PARENT_SCOPE)
endfunction()

# At ctest time: labels each discovered case, and tells every case its
# labels, none included, so that support/thread_label_check.cpp checks it.
function(serverlib_label_discovered)
  foreach(test IN LISTS ARGN)
    serverlib_labels_of(labels "${test}")
    string(REPLACE ";" "," seen "${labels}")
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}" ENVIRONMENT "SERVERLIB_TEST_LABELS=${seen}")
  endforeach()
endfunction()

# At configure time: adds the name's labels to every test registered in this
# directory so far (ctest drops a label given twice), and has ctest label
# the cases of the GoogleTest executables <target>... once it has listed them.
function(serverlib_attach_labels)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    serverlib_labels_of(labels "${test}")
    set_property(TEST ${test} APPEND PROPERTY LABELS ${labels})
  endforeach()

  set(script ${CMAKE_CURRENT_BINARY_DIR}/discovered_labels.cmake)
  set(lists "")
  foreach(target IN LISTS ARGN)
    string(APPEND lists " \${${target}_TESTS}")
  endforeach()
  file(WRITE ${script} "include([[${SERVERLIB_LABELS_FILE}]])\nserverlib_label_discovered(${lists})\n")
  # Appended after every executable's discovery script, so it runs after them.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

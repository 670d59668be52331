# SPDX-License-Identifier: MIT
# Installs the build into a prefix inside the build tree and builds and runs
# consumers against it: find_package, pkg-config, the Python binding and the
# Java one, and runs the installed relay.
# The relay's run path, empty for a library folder the loader searches.
set(relay_runpath "")
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  set(relay_runpath "-DRELAY_RUNPATH=$<TARGET_PROPERTY:voice-relay,INSTALL_RPATH>")
endif()
add_test(NAME install.consumer
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DPREFIX=${CMAKE_BINARY_DIR}/install-check/prefix
          -DWORK_DIR=${CMAKE_BINARY_DIR}/install-check/work
          -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer
          -DCC=${CMAKE_C_COMPILER}
          -DCXX=${CMAKE_CXX_COMPILER}
          -DPYTHON=${SERVERLIB_PYTHON3}
          ${relay_runpath}
          "$<$<BOOL:${SERVERLIB_JAVA}>:-DJAVA=${Java_JAVA_EXECUTABLE}>"
          "$<$<BOOL:${SERVERLIB_JAVA}>:-DJNA_JAR=${SERVERLIB_JNA_JAR}>"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check.cmake)
set_tests_properties(install.consumer PROPERTIES LABELS plain-only TIMEOUT 300)

# SPDX-License-Identifier: MIT
# The Java binding's JUnit 5 suite (tests/java/), run by Debian's console
# launcher as one test whose every case counts: it leaves its JUnit report
# in junit/host.java/, which scripts/test_counts.py reads; and the README's
# Java example. A JVM cannot load an instrumented library, so only the plain
# build runs them.
if(NOT SERVERLIB_JAVA OR NOT SERVERLIB_SANITIZE STREQUAL "")
  return()
endif()
include(UseJava)
find_jar(SERVERLIB_JUNIT_JAR NAMES junit-platform-console-standalone PATHS /usr/share/java)
if(NOT SERVERLIB_JUNIT_JAR)
  message(FATAL_ERROR "The Java tests need JUnit 5's console launcher (Debian: junit5); -DSERVERLIB_JAVA=OFF leaves them out")
endif()

# The binding jar names jna.jar beside it, as installed; in the build tree
# it is not there, and the classpath gives it instead.
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all,-path -Werror -encoding UTF-8)
file(GLOB SERVERLIB_JAVA_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/java/serverlib/*.java)
add_jar(serverlib_java_tests
  SOURCES ${SERVERLIB_JAVA_TESTS}
  INCLUDE_JARS serverlib_java ${SERVERLIB_JNA_JAR} ${SERVERLIB_JUNIT_JAR}
  OUTPUT_NAME serverlib-tests)
get_target_property(binding_jar serverlib_java JAR_FILE)
get_target_property(tests_jar serverlib_java_tests JAR_FILE)

add_test(NAME host.java
  COMMAND ${CMAKE_COMMAND} -DJAVA=${Java_JAVA_EXECUTABLE} -DLAUNCHER=${SERVERLIB_JUNIT_JAR}
          -DCLASSPATH=${tests_jar}:${binding_jar}:${SERVERLIB_JNA_JAR} -DSCAN=${tests_jar}
          -DREPORTS=${CMAKE_BINARY_DIR}/junit/host.java
          "-DPROPERTIES=serverlib.library=$<TARGET_FILE:serverlib>;serverlib.header=${PROJECT_SOURCE_DIR}/serverlib/serverlib.h;serverlib.cc=${CMAKE_C_COMPILER};serverlib.version_file=${PROJECT_SOURCE_DIR}/VERSION"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/java/run_junit.cmake)
set_tests_properties(host.java PROPERTIES LABELS plain-only TIMEOUT 300)

add_test(NAME host.readme_java_example
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DJAVA=${Java_JAVA_EXECUTABLE}
          -DCLASSPATH=${binding_jar}:${SERVERLIB_JNA_JAR} -DLIBRARY=$<TARGET_FILE:serverlib>
          -DOUT=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/java/readme_example.cmake)
set_tests_properties(host.readme_java_example PROPERTIES LABELS plain-only TIMEOUT 120)

# SPDX-License-Identifier: MIT
# Script mode: cmake -DREADME=... -DJAVA=... -DCLASSPATH=... -DLIBRARY=... -DOUT=... -P readme_example.cmake
# Runs the README's Java example as the README says, a source file on the
# built jar, and checks that it prints what the README says it prints.
file(READ ${README} text)
string(REGEX MATCH "```java\n[^`]*```" block "${text}")
if(NOT block)
  message(FATAL_ERROR "no Java example in ${README}")
endif()
string(REGEX REPLACE "^```java\n(.*)```$" "\\1" code "${block}")
file(WRITE ${OUT}/Hello.java "${code}")
execute_process(COMMAND ${JAVA} -cp ${CLASSPATH} -Dserverlib.library=${LIBRARY} ${OUT}/Hello.java
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "1 hello\n2 secret\n")
  message(FATAL_ERROR "the README's Java example failed (${rc}):\n${out}${err}")
endif()

# SPDX-License-Identifier: MIT
# Runs a JUnit 5 suite with the console launcher; its report replaces the
# one an earlier run left in REPORTS, so a stale report never counts.
# -DJAVA -DLAUNCHER -DCLASSPATH -DSCAN -DREPORTS -DPROPERTIES (name=value;...)
file(REMOVE_RECURSE ${REPORTS})
set(defines "")
foreach(property IN LISTS PROPERTIES)
  list(APPEND defines "-D${property}")
endforeach()
execute_process(
  COMMAND ${JAVA} ${defines} -jar ${LAUNCHER} --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
          --class-path ${CLASSPATH} --scan-class-path ${SCAN} --reports-dir ${REPORTS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the JUnit suite failed (${status})")
endif()

# SPDX-License-Identifier: MIT
# The C# binding's NUnit suite (tests/dotnet/*.cs), run by nunit-console
# on Mono against the plain build's library. Its report goes where
# scripts/test_counts.py finds it, so each NUnit case counts in the run's
# closing line. An instrumented library cannot be loaded into Mono, so only
# the plain build runs it; without Mono or NUnit it skips, saying so.
find_program(SERVERLIB_NUNIT nunit-console)
# Debian's NUnit 2.6 names its assemblies in nunit.pc.
execute_process(COMMAND pkg-config --variable=pkglibdir nunit OUTPUT_VARIABLE nunit_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(GLOB nunit_framework "${nunit_dir}/nunit.framework-2.6*/nunit.framework.dll")
set(report ${CMAKE_BINARY_DIR}/junit/host.dotnet/nunit.xml)
if(NOT SERVERLIB_DOTNET_DLL OR NOT SERVERLIB_NUNIT OR NOT nunit_framework)
  add_test(NAME host.dotnet COMMAND sh -c "echo 'no mcs, nunit-console or NUnit 2.6 (scripts/deps.sh dotnet)'; exit 77")
  set_tests_properties(host.dotnet PROPERTIES LABELS plain-only SKIP_RETURN_CODE 77)
  return()
endif()

file(GLOB dotnet_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dotnet/*.cs)
set(tests_dll ${SERVERLIB_DOTNET_DIR}/Serverlib.Tests.dll)
add_custom_command(OUTPUT ${tests_dll}
  COMMAND ${SERVERLIB_MCS} -nologo -target:library -unsafe -warnaserror -r:${SERVERLIB_DOTNET_DLL}
          -r:${nunit_framework} -out:${tests_dll} ${dotnet_tests}
  DEPENDS ${dotnet_tests} ${SERVERLIB_DOTNET_DLL}
  COMMENT "Building the C# binding's tests")
# A host that the library escapes: it prints what EnsureLoaded() says.
set(probe ${SERVERLIB_DOTNET_DIR}/not_found.exe)
add_custom_command(OUTPUT ${probe}
  COMMAND ${SERVERLIB_MCS} -nologo -target:exe -warnaserror -r:${SERVERLIB_DOTNET_DLL} -out:${probe}
          ${CMAKE_CURRENT_SOURCE_DIR}/dotnet/probe/not_found.cs
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dotnet/probe/not_found.cs ${SERVERLIB_DOTNET_DLL})
add_custom_target(serverlib_dotnet_tests ALL DEPENDS ${tests_dll} ${probe})
add_dependencies(serverlib_dotnet_tests serverlib_dotnet)

# -noshadow: a shadow copy would leave the dll map behind.
add_test(NAME host.dotnet
  COMMAND sh -c "rm -rf \"$(dirname \"$0\")\" && mkdir -p \"$(dirname \"$0\")\" && exec \"$1\" -nologo -noshadow -xml=\"$0\" \"$2\""
          ${report} ${SERVERLIB_NUNIT} ${tests_dll})
set_tests_properties(host.dotnet PROPERTIES
  LABELS plain-only
  TIMEOUT 600
  ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:serverlib>;SERVERLIB_LIBRARY=$<TARGET_FILE:serverlib>;SERVERLIB_HEADER=${PROJECT_SOURCE_DIR}/serverlib/serverlib.h;SERVERLIB_DOTNET_PROBE=${probe};CC=${CMAKE_C_COMPILER}")

add_test(NAME host.readme_csharp_example
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DMCS=${SERVERLIB_MCS}
          -DASSEMBLY_DIR=${SERVERLIB_DOTNET_DIR} -DLIBRARY_DIR=$<TARGET_FILE_DIR:serverlib>
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/readme_example -P ${CMAKE_CURRENT_SOURCE_DIR}/dotnet/readme_example.cmake)
set_tests_properties(host.readme_csharp_example PROPERTIES LABELS plain-only TIMEOUT 180)

# SPDX-License-Identifier: MIT
# Script mode: cmake -DREADME=... -DMCS=... -DASSEMBLY_DIR=... -DLIBRARY_DIR=... -DOUT=... -P readme_example.cmake
# Builds the README's C# example against the built assembly and runs it
# as the README says, so the example cannot drift from the binding.
file(READ ${README} text)
string(REGEX MATCH "```csharp\n[^`]*```" block "${text}")
if(NOT block)
  message(FATAL_ERROR "no C# example in ${README}")
endif()
string(REGEX REPLACE "```(csharp)?\n?" "" code "${block}")
file(WRITE ${OUT}.cs "${code}")
execute_process(COMMAND ${MCS} -nologo -warnaserror -r:${ASSEMBLY_DIR}/Serverlib.dll -out:${OUT}.exe ${OUT}.cs
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C# example does not compile:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env MONO_PATH=${ASSEMBLY_DIR} LD_LIBRARY_PATH=${LIBRARY_DIR} mono ${OUT}.exe
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "1 hello\n2 secret\n")
  message(FATAL_ERROR "the README's C# example printed, with status ${rc}:\n${out}")
endif()

# SPDX-License-Identifier: MIT
# Script mode: cmake -DREADME=... -DINCLUDE_DIR=... -DCC=... -DOUT=... -P readme_example.cmake
# Compiles the README's C examples, in order, as one strict C99 file
# against serverlib.h, so the examples cannot drift from the header.
file(READ ${README} text)
string(REGEX MATCHALL "```c\n[^`]*```" blocks "${text}")
if(NOT blocks)
  message(FATAL_ERROR "no C example in ${README}")
endif()
# The list of blocks joins with ";": the seams between blocks become blank lines.
string(REPLACE "```;```c\n" "\n" code "${blocks}")
string(REPLACE "```c\n" "" code "${code}")
string(REPLACE "```" "\n" code "${code}")
file(WRITE ${OUT} "${code}")
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Werror -pedantic -I${INCLUDE_DIR} -c ${OUT} -o ${OUT}.o
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example does not compile:\n${out}")
endif()

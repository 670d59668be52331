# Script mode: cmake -DREADME=... -DINCLUDE_DIR=... -DCC=... -DOUT=... -P readme_example.cmake
# Compiles the README's C example as strict C99 against serverlib.h, so the
# example cannot drift from the header.
file(READ ${README} text)
string(REGEX MATCHALL "```c\n[^`]*```" blocks "${text}")
if(NOT blocks)
  message(FATAL_ERROR "no C example in ${README}")
endif()
string(REPLACE "```c\n" "" code "${blocks}")
string(REPLACE "```" "\n" code "${code}")
file(WRITE ${OUT} "${code}")
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Werror -pedantic -I${INCLUDE_DIR} -c ${OUT} -o ${OUT}.o
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example does not compile:\n${out}")
endif()

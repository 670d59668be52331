# SPDX-License-Identifier: MIT
# The library's interface as built: its dynamic symbols match the checked-in
# lists in abi/*.exports, and every plain export is declared in the C header.
add_test(NAME abi.exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_exports.sh $<TARGET_FILE:serverlib>
          ${CMAKE_CURRENT_SOURCE_DIR}/abi)
add_test(NAME abi.c_header
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_header.sh $<TARGET_FILE:serverlib>
          ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER})

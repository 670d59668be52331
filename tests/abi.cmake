# Every plain export of the built library is declared in the C header.
add_test(NAME abi.c_header
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_header.sh $<TARGET_FILE:serverlib>
          ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER})

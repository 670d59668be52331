# SPDX-License-Identifier: MIT
# The README's shell blocks marked to be run, run as printed against this
# build, and its operator's block checked against the relay's unit, so the
# text cannot drift from what works (readme/readme_test.py says how blocks
# are marked). The blocks run the plain build's programs.
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  add_test(NAME readme.shell_blocks
    COMMAND ${SERVERLIB_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/readme/readme_test.py ${PROJECT_SOURCE_DIR}/README.md
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/examples/voice-relay.service
            ${PROJECT_SOURCE_DIR}/examples/voice-relay/voice-relay.env ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  set_tests_properties(readme.shell_blocks PROPERTIES
    LABELS plain-only SKIP_RETURN_CODE 77 TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

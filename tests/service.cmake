# SPDX-License-Identifier: MIT
# The relay's systemd unit, checked as systemd reads it (clean and hardened)
# and as the relay reads the settings it gives.
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  add_test(NAME VoiceRelay.ServiceUnitIsCleanAndHardened
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/service/check_unit.sh
            ${CMAKE_BINARY_DIR}/examples/voice-relay.service $<TARGET_FILE:voice-relay>
            ${PROJECT_SOURCE_DIR}/examples/voice-relay/voice-relay.env)
  set_tests_properties(VoiceRelay.ServiceUnitIsCleanAndHardened PROPERTIES
    LABELS plain-only SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

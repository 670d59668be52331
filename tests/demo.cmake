# The voice relay end to end: scripts/demo.sh with a few bots for two
# seconds. The sanitizer builds run it too, so a leak, a race or a bad
# access anywhere on the two roads fails it.
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  set(demo_script ${PROJECT_SOURCE_DIR}/scripts/demo.sh)
  set(demo_env "VOICE_RELAY=$<TARGET_FILE:voice-relay>;DEMO_CLIENTS=4;DEMO_SECONDS=2")

  add_test(NAME VoiceRelayConcurrent.EndToEnd COMMAND sh ${demo_script})
  set_tests_properties(VoiceRelayConcurrent.EndToEnd PROPERTIES ENVIRONMENT "${demo_env}" TIMEOUT 120
    LABELS concurrent)

  # Bots with another key than the server's: nothing gets through, and the
  # demo must say so and fail rather than report a clean run.
  add_test(NAME VoiceRelay.WrongKeyIsReportedAsLoss
    COMMAND sh -c "out=$(sh \"$0\" 2>&1) && { echo \"$out\"; echo 'passed despite the wrong key'; exit 1; }; echo \"$out\"; echo \"$out\" | grep -Eq '^  lost +[1-9]'"
            ${demo_script})
  set_tests_properties(VoiceRelay.WrongKeyIsReportedAsLoss PROPERTIES
    ENVIRONMENT "${demo_env};DEMO_BOTS_ARGS=--key 00000000000000000000000000000000" TIMEOUT 120
    LABELS concurrent)
endif()

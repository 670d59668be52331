# SPDX-License-Identifier: MIT
# The voice relay end to end: scripts/demo.sh with a few bots for two
# seconds, then the relay's failure cases in tests/relay/relay_test.py.
# The sanitizer builds run them too, so a leak, a race or a bad access
# anywhere on the two roads fails them; the cases that lower a process
# limit, measure memory or prove the key by hand (the library loaded into
# Python, which a sanitizer's build cannot be) run in the plain build only.
if(SERVERLIB_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  # The host's own pieces, built from the example's sources.
  set(relay_dir ${PROJECT_SOURCE_DIR}/examples/voice-relay)
  serverlib_add_gtest(voice_relay_parts_test ${CMAKE_CURRENT_SOURCE_DIR}/relay/parts_test.cpp
    ${relay_dir}/budget.cpp ${relay_dir}/datagram.cpp ${relay_dir}/framecut.cpp ${relay_dir}/outbox.cpp
    ${relay_dir}/roster.cpp ${relay_dir}/tcp.cpp ${relay_dir}/wire.cpp)
  target_include_directories(voice_relay_parts_test PRIVATE ${relay_dir})
  set(relay_env "VOICE_RELAY=$<TARGET_FILE:voice-relay>;SERVERLIB_LIBRARY=$<TARGET_FILE:serverlib>;PYTHONDONTWRITEBYTECODE=1")

  add_test(NAME VoiceRelayConcurrent.EndToEnd COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/demo.sh)
  set_tests_properties(VoiceRelayConcurrent.EndToEnd PROPERTIES
    ENVIRONMENT "${relay_env};DEMO_CLIENTS=4;DEMO_SECONDS=2;DEMO_MAX_P99_MS=250" TIMEOUT 120)

  # test name, case in relay_test.py, labels the name does not give
  set(relay_cases
    "VoiceRelayConcurrent.NonReaderIsDropped|non_reader|"
    "VoiceRelayConcurrent.ServerKilledFailsTheBots|server_killed|"
    "VoiceRelayConcurrent.WrongKeyFailsWithHint|wrong_key|"
    "VoiceRelayConcurrent.SigtermWithClientsStopsCleanly|sigterm_with_clients|"
    "VoiceRelayConcurrent.RestartAfterKillListens|restart_after_kill|"
    "VoiceRelayConcurrent.FloodersCannotCrowdOutATalker|fair_fan_in|"
    "VoiceRelayConcurrent.DeadlinesCloseSlowAndKeylessClients|deadlines|"
    "VoiceRelayConcurrent.KeylessCrowdNeverProvesTheKey|keyless_crowd|"
    "VoiceRelayConcurrent.AddressCapRefusesTheRest|address_cap|"
    "VoiceRelayConcurrent.CrowdSpreadsPastTheAddressCap|crowd_past_the_cap|"
    "VoiceRelayConcurrent.MetricsPassPromtool|metrics|"
    "VoiceRelayConcurrent.MetricsCannotBeHeld|metrics_unheld|"
    "VoiceRelayConcurrent.LeavingRightAfterSendingIsSeen|leave_after_sending|"
    "VoiceRelayConcurrent.FloorMeasuresEachReaderPlace|floor|"
    "VoiceRelayConcurrent.PollingBotsKeepTheirRate|polling_bots|"
    "VoiceRelay.IdleFloodMakesWayForKeyedClients|idle_flood|plain-only"
    "VoiceRelay.RefusedMemoryClosesItsClient|memory_refused|plain-only"
    "VoiceRelay.EmptyFrameBurstStaysBounded|empty_frame_burst|plain-only"
    "VoiceRelay.OnlyTheChallengeEncryptedProvesTheKey|key_proof|plain-only"
    "VoiceRelay.FanOutCountsAgainstTheBudget|fan_out_budget|plain-only"
    "VoiceRelayConcurrent.BotsTalkByDatagram|datagram_bots|"
    "VoiceRelay.DatagramRoundTrip|datagram_round_trip|plain-only"
    "VoiceRelay.DatagramThreadsShareThePort|datagram_threads|plain-only"
    "VoiceRelay.HostileDatagramsAreDroppedByReason|hostile_datagrams|plain-only"
    "VoiceRelay.DatagramFramesSpendTheBudget|datagram_budget|plain-only"
    "VoiceRelay.CommandLine|command_line|"
    "VoiceRelay.KeyFileOnlyItsOwnerCanRead|key_file|")
  foreach(entry ${relay_cases})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 case)
    list(GET fields 2 labels)
    add_test(NAME ${name} COMMAND ${SERVERLIB_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/relay/relay_test.py ${case})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${relay_env}" TIMEOUT 120)
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS ${labels})
    endif()
  endforeach()
endif()

# Fails unless the dynamic symbol table of LIBRARY defines exactly the four
# functions of zephandor_audio.h and nothing else.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" lines "${symbols}")
set(functions "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* T (.+)$")
    list(APPEND functions ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "unexpected exported symbol: '${line}'")
  endif()
endforeach()
list(SORT functions)
set(expected macos_audio_get_configuration_json macos_audio_observe_logs
  macos_observe_audio_responses macos_send_audio_request)
if(NOT functions STREQUAL expected)
  message(FATAL_ERROR "exported functions are '${functions}', expected '${expected}'")
endif()
message(STATUS "exactly the four functions: ${functions}")

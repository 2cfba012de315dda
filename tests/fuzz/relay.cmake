# The relay's message and query parsing under libFuzzer.
add_library(tovalin_relay_protocol_fuzz STATIC ${PROJECT_SOURCE_DIR}/server/relay/protocol.cpp)
target_include_directories(tovalin_relay_protocol_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/server/relay)
target_compile_options(tovalin_relay_protocol_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(tovalin_relay_protocol_fuzz PUBLIC tovalin_common)

tovalin_fuzzer(NAME relay_protocol_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_fuzz.cpp
  LIBS tovalin_relay_protocol_fuzz)

# The close-code watch under the relay's WebSockets: a client's frames in reads of any size.
tovalin_fuzzer(NAME close_guard_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/close_guard_fuzz.cpp)
target_include_directories(close_guard_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/server/relay)

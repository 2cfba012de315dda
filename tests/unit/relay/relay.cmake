# Relay tests: rules without sockets, the server against real clients, and the load test.
add_library(tovalin_relay_test_clients STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_clients.cpp)
target_include_directories(tovalin_relay_test_clients PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tovalin_relay_test_clients PUBLIC tovalin_relay_server)

tovalin_test(NAME relay_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_rules_test.cpp
  LIBS tovalin_relay_test_clients
  LABELS relay TIMEOUT 60)

tovalin_test(NAME relay_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp
  LIBS tovalin_relay_test_clients tovalin_assets
  LABELS relay TIMEOUT 120)
target_compile_definitions(relay_server_test PRIVATE TOVALIN_RELAY_EXE="$<TARGET_FILE:tovalin-relay>")
add_dependencies(relay_server_test tovalin-relay)

tovalin_test(NAME relay_pages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_pages_test.cpp
  LIBS tovalin_relay_test_clients tovalin_assets
  LABELS relay TIMEOUT 120)

tovalin_test(NAME relay_hostile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_hostile_test.cpp
  LIBS tovalin_relay_test_clients tovalin_assets
  LABELS relay TIMEOUT 120)

tovalin_test(NAME relay_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_load_test.cpp
  LIBS tovalin_relay_test_clients
  LABELS relay TIMEOUT 120)
target_compile_definitions(relay_load_test PRIVATE TOVALIN_RELAY_EXE="$<TARGET_FILE:tovalin-relay>")
add_dependencies(relay_load_test tovalin-relay)

tovalin_test(NAME relay_flow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_flow_test.cpp
  LIBS tovalin_relay_test_clients
  LABELS relay TIMEOUT 180)
target_compile_definitions(relay_flow_test PRIVATE TOVALIN_RELAY_EXE="$<TARGET_FILE:tovalin-relay>")
add_dependencies(relay_flow_test tovalin-relay)

tovalin_test(NAME relay_lockout_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_lockout_test.cpp
  LIBS tovalin_relay_test_clients tovalin_assets
  LABELS relay TIMEOUT 300)
target_compile_definitions(relay_lockout_test PRIVATE TOVALIN_RELAY_EXE="$<TARGET_FILE:tovalin-relay>")
add_dependencies(relay_lockout_test tovalin-relay)

tovalin_test(NAME relay_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_state_test.cpp
  LIBS tovalin_relay_test_clients
  LABELS relay TIMEOUT 120)

tovalin_test(NAME relay_give_up_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_give_up_test.cpp
  LIBS tovalin_relay_test_clients
  LABELS relay TIMEOUT 300)

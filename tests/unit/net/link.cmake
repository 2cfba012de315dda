# The relay link against a scripted relay (and the real one when it is built).
tovalin_test(NAME relay_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scripted_relay.cpp
  LIBS tovalin_relay_link tovalin_host tovalin_fake_app OpenSSL::SSL
  TIMEOUT 180)

if(TARGET tovalin-relay)
  tovalin_test(NAME relay_link_real_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_link_real_test.cpp
    LIBS tovalin_relay_link tovalin_host tovalin_fake_app
    TIMEOUT 240)
  add_dependencies(relay_link_real_test tovalin-relay)
  target_compile_definitions(relay_link_real_test
    PRIVATE TOVALIN_RELAY_BINARY="$<TARGET_FILE:tovalin-relay>")
endif()

# The link against peers that stall, go silent, hang up, send too much or read slowly,
# and name lookups that hang (a getaddrinfo preloaded into the test).
add_library(tovalin_hung_getaddrinfo SHARED ${PROJECT_SOURCE_DIR}/tests/support/hung_getaddrinfo.c)
target_link_libraries(tovalin_hung_getaddrinfo PRIVATE ${CMAKE_DL_LIBS})
tovalin_test(NAME relay_link_limits_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_link_limits_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scripted_relay.cpp
          ${CMAKE_CURRENT_LIST_DIR}/raw_server.cpp
  LIBS tovalin_relay_link tovalin_host tovalin_fake_app OpenSSL::SSL ${CMAKE_DL_LIBS}
  TIMEOUT 360)
add_dependencies(relay_link_limits_test tovalin_hung_getaddrinfo)
set(_link_limits_env "LD_PRELOAD=$<TARGET_FILE:tovalin_hung_getaddrinfo>")
if(TOVALIN_SANITIZE)
  # The sanitizer's runtime would otherwise refuse to start behind the preloaded resolver.
  list(APPEND _link_limits_env "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
set_tests_properties(relay_link_limits_test PROPERTIES ENVIRONMENT "${_link_limits_env}")

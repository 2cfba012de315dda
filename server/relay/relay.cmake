# The relay server: protocol and limits (no I/O), registrations, the Beast server, the program.
add_library(tovalin_relay_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
target_include_directories(tovalin_relay_core PUBLIC ${PROJECT_SOURCE_DIR}/server/relay)
target_link_libraries(tovalin_relay_core PUBLIC tovalin_common Boost::headers OpenSSL::Crypto)

add_library(tovalin_relay_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp)
target_link_libraries(tovalin_relay_server
  PUBLIC tovalin_relay_core OpenSSL::SSL Threads::Threads
  PRIVATE $<TARGET_NAME_IF_EXISTS:tovalin_assets>)
# The page files are served once the embedded asset table is part of the build.
target_compile_definitions(tovalin_relay_server
  PRIVATE $<$<TARGET_EXISTS:tovalin_assets>:TOVALIN_HAVE_ASSETS>)

add_executable(tovalin-relay ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tovalin-relay PRIVATE tovalin_relay_server)

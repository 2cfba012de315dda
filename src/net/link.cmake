# The agent's relay link: registration, the host WebSocket and its message loop.
find_package(CURL REQUIRED)
find_package(boost_url 1.81 REQUIRED CONFIG)
add_library(tovalin_relay_link STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_wake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_register.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_session.cpp)
target_include_directories(tovalin_relay_link PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_relay_link
  PUBLIC tovalin_host tovalin_common Boost::headers Threads::Threads
  PRIVATE Boost::url CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

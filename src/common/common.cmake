add_library(tovalin_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_include_directories(tovalin_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_common PUBLIC Boost::headers Threads::Threads)

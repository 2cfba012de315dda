tovalin_test(NAME common_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/json_text_test.cpp
  LIBS tovalin_common)

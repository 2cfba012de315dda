tovalin_test(NAME screen_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capture_test.cpp
  LIBS tovalin_capture_base tovalin_common
  TIMEOUT 60)

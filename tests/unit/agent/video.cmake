tovalin_test(NAME video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/colour_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/encoder_thread_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/capture_handler_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/start_capture_test.cpp
  LIBS tovalin_video tovalin_fake_capture
  TIMEOUT 180)

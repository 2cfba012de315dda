# Video: frame slot, colour conversion, H.264 encoder thread, frame handler and capture start.
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)

add_library(tovalin_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/colour.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h264_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp)
target_include_directories(tovalin_video PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_video PUBLIC tovalin_common tovalin_capture_base PkgConfig::OPENH264
                      Threads::Threads)

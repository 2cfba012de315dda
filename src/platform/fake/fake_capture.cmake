# Scripted screen capture for the unit tests of the capture start and frame handling.
add_library(tovalin_fake_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_capture.cpp)
target_include_directories(tovalin_fake_capture PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_fake_capture PUBLIC tovalin_common tovalin_capture_base)

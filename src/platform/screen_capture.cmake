# The capture start handshake and stop shared by every screen-capture facility.
add_library(tovalin_capture_base STATIC ${CMAKE_CURRENT_LIST_DIR}/screen_capture.cpp)
target_include_directories(tovalin_capture_base PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_capture_base PUBLIC Threads::Threads)

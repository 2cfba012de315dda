add_library(tovalin_fake_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fake_input_injector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_clipboard.cpp)
target_include_directories(tovalin_fake_control PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_fake_control PUBLIC tovalin_common tovalin_codec)

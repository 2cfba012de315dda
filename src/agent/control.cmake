# Everything that needs neither the capture nor the Host, so its tests build alone.
add_library(tovalin_control_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/received_files.cpp)
target_include_directories(tovalin_control_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_control_core PUBLIC tovalin_common tovalin_codec Threads::Threads)

add_library(tovalin_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_session.cpp)
target_link_libraries(tovalin_control PUBLIC tovalin_control_core
  $<TARGET_NAME_IF_EXISTS:tovalin_video>)

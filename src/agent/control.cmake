pkg_check_modules(TOVALIN_LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)

# Text and image codecs, shared with the desktop clipboard.
add_library(tovalin_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/png_codec.cpp)
target_include_directories(tovalin_codec PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_codec PUBLIC tovalin_common PkgConfig::TOVALIN_LIBPNG ZLIB::ZLIB)

# Everything that needs neither the capture nor the Host, so its tests build alone.
add_library(tovalin_control_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/received_files.cpp)
target_include_directories(tovalin_control_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_control_core PUBLIC tovalin_common tovalin_codec Threads::Threads)

add_library(tovalin_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_file_task.cpp)
target_link_libraries(tovalin_control PUBLIC tovalin_control_core
  $<TARGET_NAME_IF_EXISTS:tovalin_video> $<TARGET_NAME_IF_EXISTS:tovalin_host>)

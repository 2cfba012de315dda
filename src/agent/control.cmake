pkg_check_modules(TOVALIN_LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)

add_library(tovalin_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/received_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_file_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_session.cpp)
target_include_directories(tovalin_control PUBLIC ${PROJECT_SOURCE_DIR}/src)
# start_media needs the capture start, save_file_task the Host; both are linked when built.
target_link_libraries(tovalin_control PUBLIC tovalin_common PkgConfig::TOVALIN_LIBPNG ZLIB::ZLIB
  Threads::Threads $<TARGET_NAME_IF_EXISTS:tovalin_video> $<TARGET_NAME_IF_EXISTS:tovalin_host>)

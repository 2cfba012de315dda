add_library(tovalin_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_include_directories(tovalin_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_common PUBLIC Boost::headers Threads::Threads)

pkg_check_modules(TOVALIN_LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)

# The PNG codec, shared by the clipboard sync and the desktop clipboard.
add_library(tovalin_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/png_codec.cpp)
target_include_directories(tovalin_codec PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_codec PUBLIC tovalin_common PkgConfig::TOVALIN_LIBPNG ZLIB::ZLIB)

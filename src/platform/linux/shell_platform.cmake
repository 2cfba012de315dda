# The shell's platform components: XDG autostart and revealing files.
pkg_check_modules(TOVALIN_GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_library(tovalin_autostart STATIC ${CMAKE_CURRENT_LIST_DIR}/autostart_xdg.cpp)
target_include_directories(tovalin_autostart PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_autostart PUBLIC PkgConfig::TOVALIN_GIO tovalin_known_folders)

add_library(tovalin_file_reveal STATIC ${CMAKE_CURRENT_LIST_DIR}/file_reveal_linux.cpp)
target_include_directories(tovalin_file_reveal PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_file_reveal PUBLIC PkgConfig::TOVALIN_GIO)

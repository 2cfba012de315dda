pkg_check_modules(TOVALIN_X11_CONTROL REQUIRED IMPORTED_TARGET x11 xtst xrandr)
# Keysym and Unicode conversion only; the keymap itself comes from the X server.
pkg_check_modules(TOVALIN_XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)

add_library(tovalin_x11_errors STATIC ${CMAKE_CURRENT_LIST_DIR}/x11_errors.cpp)
target_include_directories(tovalin_x11_errors PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_x11_errors PUBLIC PkgConfig::TOVALIN_X11_CONTROL)

add_library(tovalin_input_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/input_injector_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_journal.cpp ${CMAKE_CURRENT_LIST_DIR}/virtual_keys_x11.cpp)
target_include_directories(tovalin_input_x11 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_input_x11 PUBLIC tovalin_x11_errors tovalin_known_folders
  PkgConfig::TOVALIN_X11_CONTROL
  PkgConfig::TOVALIN_XKBCOMMON Threads::Threads)

# XFixes tells of each new clipboard owner, so unchanged content is not asked for.
pkg_check_modules(TOVALIN_XFIXES REQUIRED IMPORTED_TARGET xfixes)

add_library(tovalin_clipboard_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11_read.cpp ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11_serve.cpp)
target_include_directories(tovalin_clipboard_x11 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_clipboard_x11 PUBLIC tovalin_x11_errors tovalin_codec
  PkgConfig::TOVALIN_X11_CONTROL PkgConfig::TOVALIN_XFIXES Threads::Threads)

# The real agent under Xvfb with trayer as the tray host.
pkg_check_modules(TOVALIN_X11_TEST REQUIRED IMPORTED_TARGET x11)
tovalin_test(NAME shell_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_x11_test.cpp
  LIBS PkgConfig::TOVALIN_X11_TEST
  LABELS x11
  TIMEOUT 240)
add_dependencies(shell_x11_test tovalin)
# Another program on the desktop that drags a link onto the window.
pkg_check_modules(TOVALIN_X11_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(x11_drag_source ${CMAKE_CURRENT_LIST_DIR}/drag_source.cpp)
target_link_libraries(x11_drag_source PRIVATE PkgConfig::TOVALIN_X11_GTK)
add_dependencies(shell_x11_test x11_drag_source)
set(_x11_artifacts ${CMAKE_BINARY_DIR}/x11-artifacts)
file(MAKE_DIRECTORY ${_x11_artifacts})
target_compile_definitions(shell_x11_test PRIVATE
  TOVALIN_EXE="$<TARGET_FILE:tovalin>"
  TOVALIN_DRAG_SOURCE="$<TARGET_FILE:x11_drag_source>"
  TOVALIN_X11_ARTIFACTS="${_x11_artifacts}")
if(TARGET tovalin-relay)
  add_dependencies(shell_x11_test tovalin-relay)
  target_compile_definitions(shell_x11_test PRIVATE TOVALIN_RELAY_EXE="$<TARGET_FILE:tovalin-relay>")
endif()

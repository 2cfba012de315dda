# The desktop shell: commands (toolkit-free, unit-tested) and the GTK/WebKitGTK program.
add_library(tovalin_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_bridge.cpp)
target_include_directories(tovalin_commands PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_commands PUBLIC tovalin_common tovalin_host tovalin_app Boost::headers)

pkg_check_modules(TOVALIN_SHELL_UI REQUIRED IMPORTED_TARGET
                  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
add_executable(tovalin
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_loss.cpp
  ${CMAKE_CURRENT_LIST_DIR}/end_signals.cpp)
# The relay link, the media session and the platform's clipboard, capture and input are
# wired in when their libraries are part of the build.
set(_have_control $<AND:$<TARGET_EXISTS:tovalin_control>,$<TARGET_EXISTS:tovalin_control_core>>)
set(_have_media $<AND:${_have_control},$<TARGET_EXISTS:tovalin_video>,$<TARGET_EXISTS:tovalin_capture_x11>,$<TARGET_EXISTS:tovalin_input_x11>>)
target_compile_definitions(tovalin PRIVATE
  TOVALIN_HAVE_RELAY=$<TARGET_EXISTS:tovalin_relay_link>
  TOVALIN_HAVE_CONTROL=${_have_control}
  TOVALIN_HAVE_MEDIA=${_have_media}
  TOVALIN_HAVE_CLIPBOARD=$<TARGET_EXISTS:tovalin_clipboard_x11>)
target_link_libraries(tovalin PRIVATE
  tovalin_commands tovalin_app tovalin_autostart tovalin_file_reveal tovalin_known_folders
  tovalin_host PkgConfig::TOVALIN_SHELL_UI Threads::Threads
  $<TARGET_NAME_IF_EXISTS:tovalin_relay_link>
  $<${_have_control}:tovalin_control>
  $<${_have_control}:tovalin_file_task>
  $<${_have_media}:tovalin_video>
  $<${_have_media}:tovalin_capture_x11>
  $<${_have_media}:tovalin_input_x11>
  $<TARGET_NAME_IF_EXISTS:tovalin_clipboard_x11>)

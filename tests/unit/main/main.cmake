tovalin_test(NAME main_autostart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cpp
  LIBS tovalin_autostart)

tovalin_test(NAME main_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS tovalin_commands tovalin_fake_app)

tovalin_test(NAME main_page_bridge_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_bridge_test.cpp
  LIBS tovalin_commands)

tovalin_test(NAME main_file_reveal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_reveal_test.cpp
  LIBS tovalin_file_reveal)
target_compile_definitions(main_file_reveal_test PRIVATE
  TOVALIN_FILE_MANAGER1="${CMAKE_CURRENT_LIST_DIR}/file_manager1.py")

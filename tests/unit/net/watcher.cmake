tovalin_test(NAME control_clipboard_watcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_watcher_test.cpp
  LIBS tovalin_control_core tovalin_fake_control)

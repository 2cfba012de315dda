tovalin_test(NAME control_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS tovalin_control_core tovalin_fake_control)
tovalin_test(NAME control_clipboard_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync_test.cpp
  LIBS tovalin_control_core tovalin_fake_control)
tovalin_test(NAME control_clipboard_watcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_watcher_test.cpp
  LIBS tovalin_control_core tovalin_fake_control)
tovalin_test(NAME control_received_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/received_files_test.cpp
  LIBS tovalin_control_core)
if(TARGET tovalin_video AND TARGET tovalin_fake_capture)
  tovalin_test(NAME control_media_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_session_test.cpp
    LIBS tovalin_control tovalin_video tovalin_fake_capture tovalin_fake_control)
endif()

tovalin_test(NAME control_input_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_input_x11_test.cpp
  LIBS tovalin_control_core tovalin_input_x11
  LABELS x11 TIMEOUT 300)
target_compile_definitions(control_input_x11_test PRIVATE
  TOVALIN_GTK_ENTRY="${CMAKE_CURRENT_LIST_DIR}/gtk_entry.py")
tovalin_test(NAME control_keys_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_keys_x11_test.cpp
  LIBS tovalin_control_core tovalin_input_x11
  LABELS x11 TIMEOUT 180)
target_compile_definitions(control_keys_x11_test PRIVATE
  TOVALIN_GTK_ENTRY="${CMAKE_CURRENT_LIST_DIR}/gtk_entry.py")
foreach(clip_test control_clipboard_x11_test control_clipboard_owners_x11_test)
  tovalin_test(NAME ${clip_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${clip_test}.cpp
    LIBS tovalin_control_core tovalin_clipboard_x11
    LABELS x11 TIMEOUT 240)
  target_compile_definitions(${clip_test} PRIVATE
    TOVALIN_GTK_CLIP_OWNER="${CMAKE_CURRENT_LIST_DIR}/gtk_clip_owner.py"
    TOVALIN_TK_CLIP_OWNER="${CMAKE_CURRENT_LIST_DIR}/tk_clip_owner.tcl")
endforeach()
if(TARGET tovalin_video AND TARGET tovalin_capture_x11)
  tovalin_test(NAME control_media_x11_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_media_x11_test.cpp
    LIBS tovalin_control tovalin_video tovalin_capture_x11 tovalin_input_x11 tovalin_clipboard_x11
    LABELS x11 TIMEOUT 120)
endif()

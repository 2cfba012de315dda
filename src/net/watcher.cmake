# The clipboard watcher thread belongs to the control library.
target_sources(tovalin_control_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/clipboard_watcher.cpp)

# The X client that the end-to-end tests and the pipeline bench put on the host's desktop.
find_package(X11)
if(X11_FOUND)
  add_executable(e2e_xprobe ${CMAKE_CURRENT_LIST_DIR}/xprobe.c)
  target_link_libraries(e2e_xprobe PRIVATE X11::X11)
  set_target_properties(e2e_xprobe PROPERTIES C_STANDARD 11 RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
# Asks the agent's window for _NET_WM_PING answers and notes clipboard owner changes, for the
# window-thread test and the bridge bench.
if(X11_FOUND AND X11_Xfixes_FOUND)
  add_executable(e2e_wmping ${CMAKE_CURRENT_LIST_DIR}/wmping.c)
  target_link_libraries(e2e_wmping PRIVATE X11::X11 X11::Xfixes)
  set_target_properties(e2e_wmping PROPERTIES C_STANDARD 11 RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# Typing through borrowed keycodes under Xvfb: built, never registered with ctest; it prints figures.
function(tovalin_keys_bench)
  if(TARGET tovalin_control_core AND TARGET tovalin_input_x11)
    add_executable(keys_bench ${PROJECT_SOURCE_DIR}/bench/keys_bench.cpp)
    target_link_libraries(keys_bench PRIVATE tovalin_control_core tovalin_input_x11)
    target_include_directories(keys_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(keys_bench PRIVATE
      TOVALIN_GTK_ENTRY="${PROJECT_SOURCE_DIR}/tests/x11/gtk_entry.py")
  endif()
endfunction()
cmake_language(DEFER CALL tovalin_keys_bench)

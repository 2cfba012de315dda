# Clipboard image costs under Xvfb: built, never registered with ctest; it prints figures.
# Deferred: the clipboard's targets are described after the benchmarks.
function(tovalin_clip_bench)
  if(TARGET tovalin_control_core AND TARGET tovalin_clipboard_x11)
    add_executable(clip_bench ${PROJECT_SOURCE_DIR}/bench/clip_bench.cpp)
    target_link_libraries(clip_bench PRIVATE tovalin_control_core tovalin_clipboard_x11)
    target_include_directories(clip_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(clip_bench PRIVATE
      TOVALIN_GTK_CLIP_OWNER="${PROJECT_SOURCE_DIR}/tests/x11/gtk_clip_owner.py")
  endif()
endfunction()
cmake_language(DEFER CALL tovalin_clip_bench)

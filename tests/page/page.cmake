# Fixture maker for the page's video tests: the real encoder thread's T_VIDEO messages.
if(TARGET tovalin_video)
  add_executable(page_make_stream ${CMAKE_CURRENT_LIST_DIR}/make_stream.cpp)
  target_link_libraries(page_make_stream PRIVATE tovalin_video Threads::Threads)
  target_include_directories(page_make_stream PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()

# Video benchmarks: built, never registered with ctest; they print figures.
find_package(benchmark REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)

add_executable(video_bench ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp)
target_link_libraries(video_bench PRIVATE tovalin_video ${LIBYUV_LIBRARY} benchmark::benchmark)
target_include_directories(video_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})

add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE tovalin_capture_x11 tovalin_video benchmark::benchmark)
target_include_directories(capture_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                                                 ${PROJECT_SOURCE_DIR}/tests)

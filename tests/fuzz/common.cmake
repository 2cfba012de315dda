# In the fuzz build the shared sources are compiled again with the sanitizers.
add_library(tovalin_common STATIC
  ${PROJECT_SOURCE_DIR}/src/common/base64.cpp
  ${PROJECT_SOURCE_DIR}/src/common/json_text.cpp
  ${PROJECT_SOURCE_DIR}/src/common/utf8.cpp
  ${PROJECT_SOURCE_DIR}/src/common/boost_json.cpp)
target_include_directories(tovalin_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tovalin_common PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(tovalin_common PUBLIC Boost::headers Threads::Threads)

tovalin_fuzzer(NAME json_text_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp
  LIBS tovalin_common)

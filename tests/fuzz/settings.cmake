# The settings and patch readers, compiled again with the sanitizers.
add_library(tovalin_settings_readers STATIC
  ${PROJECT_SOURCE_DIR}/src/net/config.cpp
  ${PROJECT_SOURCE_DIR}/src/net/patch_reader.cpp)
target_include_directories(tovalin_settings_readers PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tovalin_settings_readers PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(tovalin_settings_readers PUBLIC tovalin_common)

tovalin_fuzzer(NAME settings_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz.cpp
  LIBS tovalin_settings_readers
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/settings_corpus)

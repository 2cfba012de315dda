# Input events, T_FILE messages and PNG decoding, compiled again with the sanitizers.
pkg_check_modules(TOVALIN_FUZZ_LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)

add_library(tovalin_control_fuzzlib STATIC
  ${PROJECT_SOURCE_DIR}/src/agent/input.cpp
  ${PROJECT_SOURCE_DIR}/src/common/png_codec.cpp
  ${PROJECT_SOURCE_DIR}/src/agent/received_files.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/fake/fake_input_injector.cpp)
target_include_directories(tovalin_control_fuzzlib PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tovalin_control_fuzzlib PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(tovalin_control_fuzzlib PUBLIC tovalin_common PkgConfig::TOVALIN_FUZZ_LIBPNG
  ZLIB::ZLIB)

tovalin_fuzzer(NAME ev_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ev_fuzz.cpp
  LIBS tovalin_control_fuzzlib
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/control_corpus/ev)
tovalin_fuzzer(NAME file_message_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_message_fuzz.cpp
  LIBS tovalin_control_fuzzlib
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/control_corpus/file)
tovalin_fuzzer(NAME png_decode_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_decode_fuzz.cpp
  LIBS tovalin_control_fuzzlib
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/control_corpus/png)

# Shared helpers for the component build files.

# tovalin_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest binary, registered with ctest as one test.
function(tovalin_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# tovalin_fuzzer(NAME n SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer target, run under ctest for TOVALIN_FUZZ_SECONDS.
function(tovalin_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -g)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-${F_NAME})
  set(corpus_args)
  if(F_CORPUS)
    set(corpus_args ${F_CORPUS})
  endif()
  add_test(NAME ${F_NAME}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
                   $<TARGET_FILE:${F_NAME}> -max_total_time=${TOVALIN_FUZZ_SECONDS} -rss_limit_mb=2048
                   -artifact_prefix=${work}/ ${work}/corpus ${corpus_args})
  file(MAKE_DIRECTORY ${work}/corpus)
  math(EXPR fuzz_timeout "${TOVALIN_FUZZ_SECONDS} + 120")
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT ${fuzz_timeout} LABELS fuzz)
endfunction()

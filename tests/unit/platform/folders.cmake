tovalin_test(NAME platform_folders_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folders_test.cpp
  LIBS tovalin_known_folders tovalin_data_protection tovalin_atomic_file)

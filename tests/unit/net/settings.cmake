tovalin_test(NAME settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS tovalin_host tovalin_fake_app)

tovalin_test(NAME host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
  LIBS tovalin_host tovalin_fake_app)

tovalin_test(NAME control_save_file_task_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_file_task_test.cpp
  LIBS tovalin_file_task tovalin_fake_app)

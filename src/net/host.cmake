# Settings, the settings file, patches and the shared Host.
add_library(tovalin_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patch_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host.cpp)
target_include_directories(tovalin_host PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_host PUBLIC tovalin_common tovalin_atomic_file tovalin_data_protection)

# The received-file task: saves with the control library, lists on the Host.
add_library(tovalin_file_task STATIC ${CMAKE_CURRENT_LIST_DIR}/save_file_task.cpp)
target_link_libraries(tovalin_file_task PUBLIC tovalin_host tovalin_control_core)

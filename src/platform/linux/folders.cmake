# XDG folders, the settings file's atomic replacement and the per-user data protection.
add_library(tovalin_known_folders STATIC ${CMAKE_CURRENT_LIST_DIR}/known_folders_linux.cpp)
target_include_directories(tovalin_known_folders PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(tovalin_atomic_file STATIC ${CMAKE_CURRENT_LIST_DIR}/atomic_file_linux.cpp)
target_include_directories(tovalin_atomic_file PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(tovalin_data_protection STATIC ${CMAKE_CURRENT_LIST_DIR}/data_protection_linux.cpp)
target_include_directories(tovalin_data_protection PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_data_protection PUBLIC tovalin_common tovalin_known_folders
                      OpenSSL::Crypto)

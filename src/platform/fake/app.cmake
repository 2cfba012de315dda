# Recording AppHandle, fixed known folders and a keyed stand-in for data protection.
add_library(tovalin_fake_app STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_app.cpp)
target_include_directories(tovalin_fake_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_fake_app PUBLIC tovalin_common)

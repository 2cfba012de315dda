# The desktop shell: commands (toolkit-free, unit-tested) and the GTK/WebKitGTK program.
add_library(tovalin_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_include_directories(tovalin_commands PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_commands PUBLIC tovalin_common tovalin_host Boost::headers)

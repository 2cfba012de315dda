# X11 screen capture (xcb: MIT-SHM, DAMAGE, XFIXES, RandR, XInput 2).
pkg_check_modules(XCB_CAPTURE REQUIRED IMPORTED_TARGET
                  xcb xcb-shm xcb-damage xcb-randr xcb-xfixes xcb-xinput)

add_library(tovalin_capture_x11 STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_x11.cpp
            ${CMAKE_CURRENT_LIST_DIR}/capture_x11_pixels.cpp
            ${CMAKE_CURRENT_LIST_DIR}/capture_x11_screen.cpp)
target_include_directories(tovalin_capture_x11 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_capture_x11 PUBLIC tovalin_capture_base PkgConfig::XCB_CAPTURE
                      Threads::Threads)

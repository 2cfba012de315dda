pkg_check_modules(XCB_TEST_CLIENT REQUIRED IMPORTED_TARGET xcb xcb-xtest)
tovalin_test(NAME capture_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/capture_x11_formats_test.cpp
  LIBS tovalin_capture_x11 tovalin_video PkgConfig::XCB_TEST_CLIENT
  LABELS x11
  TIMEOUT 240)

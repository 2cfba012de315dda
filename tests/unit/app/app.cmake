tovalin_test(NAME app_assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  LIBS tovalin_assets tovalin_asset_gen)
target_compile_definitions(app_assets_test PRIVATE TOVALIN_PAGE_DIR="${TOVALIN_PAGE_DIR}")

tovalin_test(NAME app_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_context_test.cpp
  LIBS tovalin_app)
target_compile_definitions(app_context_test PRIVATE TOVALIN_ICON_DIR="${TOVALIN_ICON_DIR}")

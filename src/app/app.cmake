# The embedded page files (agent and relay) and the application context (agent).
set(_gen ${CMAKE_BINARY_DIR}/generated/app)
file(MAKE_DIRECTORY ${_gen})

set(_page_paths)
foreach(f IN LISTS TOVALIN_PAGE_FILES)
  list(APPEND _page_paths ${TOVALIN_PAGE_DIR}/${f})
endforeach()
add_custom_command(
  OUTPUT ${_gen}/assets_data.cpp
  COMMAND tovalin-embed assets ${_gen}/assets_data.cpp ${TOVALIN_PAGE_DIR} ${TOVALIN_PAGE_FILES}
  DEPENDS tovalin-embed ${_page_paths} ${TOVALIN_APP_CONFIG}
  COMMENT "Embedding the page files"
  VERBATIM)

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
add_library(tovalin_assets STATIC ${CMAKE_CURRENT_LIST_DIR}/assets.cpp ${_gen}/assets_data.cpp)
target_include_directories(tovalin_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_assets PUBLIC tovalin_common PRIVATE PkgConfig::BROTLIDEC)

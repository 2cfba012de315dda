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

# The application context: configuration, icons, grants and the page's shell scripts.
add_custom_command(
  OUTPUT ${_gen}/app_config_data.cpp
  COMMAND tovalin-embed config ${_gen}/app_config_data.cpp ${TOVALIN_APP_CONFIG}
  DEPENDS tovalin-embed ${TOVALIN_APP_CONFIG}
  COMMENT "Generating the application configuration"
  VERBATIM)
set(_icon_paths)
foreach(s IN LISTS TOVALIN_ICON_SIZES)
  list(APPEND _icon_paths ${TOVALIN_ICON_DIR}/${s}x${s}.png)
endforeach()
add_custom_command(
  OUTPUT ${_gen}/icons_data.cpp
  COMMAND tovalin-embed icons ${_gen}/icons_data.cpp ${TOVALIN_ICON_DIR} ${TOVALIN_ICON_SIZES}
  DEPENDS tovalin-embed ${_icon_paths} ${TOVALIN_APP_CONFIG}
  COMMENT "Embedding the icons"
  VERBATIM)

pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_library(tovalin_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_scripts.cpp
  ${_gen}/app_config_data.cpp
  ${_gen}/icons_data.cpp)
target_include_directories(tovalin_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_app PUBLIC tovalin_assets PkgConfig::GDK_PIXBUF)

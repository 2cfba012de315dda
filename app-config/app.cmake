# The fixed application configuration: read here for what the build embeds, and turned into
# C++ by tovalin-embed (src/app).
set(TOVALIN_APP_CONFIG ${CMAKE_CURRENT_LIST_DIR}/app.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVALIN_APP_CONFIG})
file(READ ${TOVALIN_APP_CONFIG} _tovalin_app_json)

string(JSON _page_folder GET "${_tovalin_app_json}" page_folder)
get_filename_component(TOVALIN_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR}/${_page_folder} ABSOLUTE)

set(TOVALIN_PAGE_FILES)
string(JSON _n LENGTH "${_tovalin_app_json}" page_files)
math(EXPR _last "${_n} - 1")
foreach(i RANGE ${_last})
  string(JSON _f GET "${_tovalin_app_json}" page_files ${i})
  list(APPEND TOVALIN_PAGE_FILES ${_f})
endforeach()

set(TOVALIN_ICON_DIR ${PROJECT_SOURCE_DIR}/icons)
set(TOVALIN_ICON_SIZES)
string(JSON _n LENGTH "${_tovalin_app_json}" icons)
math(EXPR _last "${_n} - 1")
foreach(i RANGE ${_last})
  string(JSON _s GET "${_tovalin_app_json}" icons ${i})
  list(APPEND TOVALIN_ICON_SIZES ${_s})
endforeach()

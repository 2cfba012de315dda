# Build-time generators.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The generator's helpers, also linked by its unit tests.
add_library(tovalin_asset_gen STATIC ${CMAKE_CURRENT_LIST_DIR}/asset_gen.cpp)
target_include_directories(tovalin_asset_gen PUBLIC ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovalin_asset_gen PUBLIC tovalin_common PkgConfig::BROTLI OpenSSL::Crypto)

add_executable(tovalin-embed ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(tovalin-embed PRIVATE tovalin_asset_gen)

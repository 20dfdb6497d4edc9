# The web interface is built into the program: every file under ui/ is Brotli-compressed at
# build time by pm-embed-assets into a generated source of the ui library. Nothing of the
# page is read from disk at run time.
pkg_check_modules(PM_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(pm-embed-assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(pm-embed-assets PRIVATE pm_warnings PkgConfig::PM_BROTLIENC)

file(GLOB_RECURSE PM_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
list(FILTER PM_UI_FILES EXCLUDE REGEX "/\\.[^/]*$")
list(SORT PM_UI_FILES)

set(PM_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${PM_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND pm-embed-assets ${PM_ASSETS_SOURCE} ${CMAKE_SOURCE_DIR}/ui ${PM_UI_FILES}
  DEPENDS pm-embed-assets ${PM_UI_FILES}
  COMMENT "Compressing the web interface into the asset table"
  VERBATIM)
# The ui library lives in another folder of the build, which cannot run this folder's command
# itself: a target here makes the file before the library compiles it.
add_custom_target(pm_assets DEPENDS ${PM_ASSETS_SOURCE})
add_dependencies(pm_ui pm_assets)
target_sources(pm_ui PRIVATE ${PM_ASSETS_SOURCE})

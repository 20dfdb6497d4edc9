# The Wayland protocols the os folder speaks, turned into C by wayland-scanner at build time:
# from plasma-wayland-protocols KDE's idle protocol (what sway 1.7 offers for idle time), KWin's
# window list (the window in front on KDE) and its fake input (which the KDE tests give), and
# from third_party/wayland-protocols those Debian 12 does not package: the wlr ones, and
# version 2 of ext-idle-notify (its input-only notification, which idle inhibitors such as a
# playing video do not hold back; Debian 12's wayland-protocols 1.31 has version 1). The
# generated code is a library of its own, outside our warnings; its headers come in as SYSTEM.
pkg_get_variable(PM_WAYLAND_SCANNER wayland-scanner wayland_scanner)
find_package(PlasmaWaylandProtocols REQUIRED)
if(NOT PM_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner is needed (scripts/install-deps)")
endif()

set(PM_WAYLAND_XML
  ${PLASMA_WAYLAND_PROTOCOLS_DIR}/idle.xml
  ${PLASMA_WAYLAND_PROTOCOLS_DIR}/plasma-window-management.xml
  ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml
  ${CMAKE_CURRENT_LIST_DIR}/../third_party/wayland-protocols/ext-idle-notify-v1.xml
  ${CMAKE_CURRENT_LIST_DIR}/../third_party/wayland-protocols/wlr-foreign-toplevel-management-unstable-v1.xml
  ${CMAKE_CURRENT_LIST_DIR}/../third_party/wayland-protocols/wlr-screencopy-unstable-v1.xml)

set(out_dir ${CMAKE_BINARY_DIR}/wayland-protocols)
set(scanner ${CMAKE_CURRENT_LIST_DIR}/wayland-scanner.sh)
file(MAKE_DIRECTORY ${out_dir})
set(generated "")
foreach(xml IN LISTS PM_WAYLAND_XML)
  get_filename_component(name ${xml} NAME_WE)
  if(name STREQUAL "idle")
    set(name kde-idle)
  endif()
  add_custom_command(OUTPUT ${out_dir}/${name}-client-protocol.h ${out_dir}/${name}-protocol.c
    COMMAND ${scanner} ${PM_WAYLAND_SCANNER} client-header ${xml} ${out_dir}/${name}-client-protocol.h
    COMMAND ${scanner} ${PM_WAYLAND_SCANNER} private-code ${xml} ${out_dir}/${name}-protocol.c
    DEPENDS ${xml} ${scanner}
    VERBATIM)
  list(APPEND generated ${out_dir}/${name}-client-protocol.h ${out_dir}/${name}-protocol.c)
endforeach()

add_library(pm_wayland_protocols STATIC ${generated})
target_include_directories(pm_wayland_protocols SYSTEM INTERFACE ${out_dir})
target_link_libraries(pm_wayland_protocols PUBLIC PkgConfig::PM_WAYLAND)

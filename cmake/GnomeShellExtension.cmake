# The agent's GNOME Shell extension (data/gnome-shell), which tells the agent the window in
# front in a GNOME Wayland session. GNOME Shell 43 and 44 load an extension as a script, 45 and
# later as an ES module: both forms are made from the one body into
# <build>/gnome-shell/{legacy,modules}/<uuid>/ (where the tests find them too) and installed
# under share/pellomatic-agent/gnome-shell; the package's maintainer scripts link the form the
# installed shell loads into the shell's extension folder.

set(PM_GNOME_EXTENSION_UUID pellomatic-agent@pellomatic.com)
set(PM_GNOME_EXTENSION_FORMS ${CMAKE_BINARY_DIR}/gnome-shell)
set(pm_extension_src ${CMAKE_SOURCE_DIR}/data/gnome-shell)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pm_extension_src}/focused-window.js)
file(READ ${pm_extension_src}/focused-window.js PM_FOCUSED_WINDOW)
foreach(form legacy modules)
  if(form STREQUAL "legacy")
    set(PM_SHELL_VERSIONS [["43", "44"]])
  else()
    set(PM_SHELL_VERSIONS [["45", "46", "47", "48", "49", "50"]])
  endif()
  set(dir ${PM_GNOME_EXTENSION_FORMS}/${form}/${PM_GNOME_EXTENSION_UUID})
  configure_file(${pm_extension_src}/extension-${form}.js.in ${dir}/extension.js @ONLY)
  configure_file(${pm_extension_src}/metadata.json.in ${dir}/metadata.json @ONLY)
  install(FILES ${dir}/extension.js ${dir}/metadata.json
          DESTINATION share/pellomatic-agent/gnome-shell/${form}/${PM_GNOME_EXTENSION_UUID})
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/data/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_SOURCE_DIR}/data/debian/postrm.in ${CMAKE_BINARY_DIR}/debian/postrm
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/postrm)

# Installation and the Debian package.
#
# `cmake --install <build> --prefix P` puts the program, its desktop entry, its icons, its
# manual page and its copyright notice under P. `cpack --preset default` builds the Debian
# package "pellomatic-agent" from the same rules with the prefix /usr. Nothing of the
# development server, the tests or the benchmarks has an install rule, so none of it can reach
# the package.
#
# CPack's DEB generator rather than a debian/ folder: the package is a view of these install
# rules, so the version (the project's VERSION), the file list and the stripping all come from
# the one build, with no second description of the files to keep in step and no
# dpkg-buildpackage run that would configure and build the whole project again. Depends come
# from dpkg-shlibdeps over the stripped executable, as a debian/ folder would have them.

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(PM_DATA ${CMAKE_SOURCE_DIR}/data)
set(PM_DOC_DIR share/doc/pellomatic-agent)

# Only the libraries the program really calls become its dependencies (pkg-config lists every
# library of GTK's stack; unused ones would be useless package dependencies).
target_link_options(pellomatic-agent PRIVATE LINKER:--as-needed)

# The program is built with the hardening Debian builds its own packages with: checked buffer
# functions, stack protectors, and a relocation table made read-only once the program is
# loaded. The checked functions need optimisation, and the sanitizer builds check more.
# Applied to the program and to each of our static libraries it is linked from.
function(pm_own_libraries target out)
  set(found ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS links interface_links)
    if(TARGET ${lib} AND lib MATCHES "^pm_" AND NOT lib IN_LIST found)
      list(APPEND found ${lib})
      pm_own_libraries(${lib} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
if(NOT PM_SANITIZE)
  set(pm_program_parts "")
  pm_own_libraries(pellomatic-agent pm_program_parts)
  foreach(target pellomatic-agent ${pm_program_parts})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${target} PRIVATE
        -fstack-protector-strong
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endif()
  endforeach()
endif()
target_link_options(pellomatic-agent PRIVATE LINKER:-z,relro LINKER:-z,now)

install(TARGETS pellomatic-agent RUNTIME DESTINATION bin)
# A stripped install (the package's, `cmake --install --strip`) also drops the compiler's
# version notes, as Debian's own packaging tools do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pellomatic-agent\" COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# The desktop entry names the installed program by its full path, so it starts from a prefix
# whose bin folder is not on the session's PATH (~/.local, for example). The path is known
# only at install time (`--prefix` and the package's /usr override the configured prefix).
install(CODE "set(PM_DESKTOP_TEMPLATE \"${PM_DATA}/pellomatic-agent.desktop.in\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake)

# The administrator's folder for the server file of every user (read by the program at
# /etc/pellomatic-agent whatever the prefix): part of a system install only, so a per-user
# prefix never touches /etc.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/pellomatic-agent\")
    file(CHMOD \"\$ENV{DESTDIR}/etc/pellomatic-agent\" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()")

install(DIRECTORY ${PM_DATA}/icons/hicolor DESTINATION share/icons
        FILES_MATCHING PATTERN "pellomatic-agent.png")

# The manual page and the Debian changelog carry the project's version; both are installed
# compressed with gzip -9n (no name, no time stamp: the same bytes on every build).
set(PM_PACKAGE_DATE "Sat, 12 Dec 2026 00:00:00 +0000")
set(PM_GENERATED_DOCS ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PM_DATA}/pellomatic-agent.1.in ${PM_GENERATED_DOCS}/pellomatic-agent.1 @ONLY)
configure_file(${PM_DATA}/debian/changelog.in ${PM_GENERATED_DOCS}/changelog @ONLY)
foreach(doc pellomatic-agent.1 changelog)
  add_custom_command(
    OUTPUT ${PM_GENERATED_DOCS}/${doc}.gz
    COMMAND gzip -9 -n -c ${PM_GENERATED_DOCS}/${doc} > ${PM_GENERATED_DOCS}/${doc}.gz
    DEPENDS ${PM_GENERATED_DOCS}/${doc}
    VERBATIM)
endforeach()
add_custom_target(pm_packaging_docs ALL
  DEPENDS ${PM_GENERATED_DOCS}/pellomatic-agent.1.gz ${PM_GENERATED_DOCS}/changelog.gz)
install(FILES ${PM_GENERATED_DOCS}/pellomatic-agent.1.gz DESTINATION share/man/man1)
install(FILES ${PM_GENERATED_DOCS}/changelog.gz ${PM_DATA}/debian/copyright
        DESTINATION ${PM_DOC_DIR})

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellomatic-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_CONTACT "Korvane <support@pellomatic.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop time-tracking agent for the Pellomatic service")
# Read here: CPack would turn the apostrophes of a description file into XML entities.
file(READ ${PM_DATA}/debian/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the computed ones: the page shows emoji from the system's colour emoji font, which no
# library scan can see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-noto-color-emoji)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

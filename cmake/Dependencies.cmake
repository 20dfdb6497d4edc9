# Every library the project links, found through pkg-config and gathered in one interface
# target. Their headers are marked SYSTEM so our warnings stay about our own code.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(PM_PKG_MODULES
  nlohmann_json
  libcurl
  gtk+-3.0
  webkit2gtk-4.1
  libnotify
  libsecret-1
  x11 xscrnsaver xrandr xext xres
  atspi-2
  libturbojpeg
  libavcodec libavformat libswscale libavutil
  libbrotlidec
)
pkg_check_modules(PM_PKGS REQUIRED IMPORTED_TARGET ${PM_PKG_MODULES})
pkg_check_modules(PM_APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(PM_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(pm_deps INTERFACE)
target_link_libraries(pm_deps INTERFACE PkgConfig::PM_PKGS Threads::Threads)
get_target_property(_pm_dep_includes PkgConfig::PM_PKGS INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(pm_deps SYSTEM INTERFACE ${_pm_dep_includes})
if(PM_APPINDICATOR_FOUND)
  target_link_libraries(pm_deps INTERFACE PkgConfig::PM_APPINDICATOR)
  target_compile_definitions(pm_deps INTERFACE PM_HAVE_APPINDICATOR=1)
endif()

find_package(GTest REQUIRED)

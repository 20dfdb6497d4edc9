# Every library the project links, found through pkg-config: one imported target per group,
# linked by the one folder of src/ that uses it (see src/CMakeLists.txt). The headers of
# imported targets come in as SYSTEM, so our warnings stay about our own code.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# base: the JSON value type.
pkg_check_modules(PM_JSON REQUIRED IMPORTED_TARGET nlohmann_json)
# os: the X11 probes and capture, D-Bus and the time zone (GIO), the accessibility tree's
# names (AT-SPI), the Secret Service, Firefox's compressed session file (LZ4) and history (SQLite).
pkg_check_modules(PM_X11 REQUIRED IMPORTED_TARGET x11 xscrnsaver xrandr xext xres xdamage xfixes)
pkg_check_modules(PM_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(PM_ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(PM_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# os: the Wayland probes and capture (their protocols: cmake/WaylandProtocols.cmake).
pkg_check_modules(PM_WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
include(${CMAKE_CURRENT_LIST_DIR}/WaylandProtocols.cmake)
# os: Firefox's compressed session file, and its history database.
pkg_check_modules(PM_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(PM_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
# net: the HTTP client.
pkg_check_modules(PM_CURL REQUIRED IMPORTED_TARGET libcurl)
# capture: JPEG, scaling and MP4.
pkg_check_modules(PM_MEDIA REQUIRED IMPORTED_TARGET
  libturbojpeg libavcodec libavformat libswscale libavutil)
# capture: the screenshot's colour conversion. Debian's libyuv ships no pkg-config file.
find_path(PM_YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(PM_YUV_LIBRARY yuv REQUIRED)
add_library(PM::yuv UNKNOWN IMPORTED)
set_target_properties(PM::yuv PROPERTIES IMPORTED_LOCATION ${PM_YUV_LIBRARY}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PM_YUV_INCLUDE_DIR})
# ui: the window and its page, notices, the compressed assets, the indicator tray (optional).
pkg_check_modules(PM_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# ui: the tray animation's own connection to the X server.
pkg_check_modules(PM_XCB REQUIRED IMPORTED_TARGET xcb xcb-render)
pkg_check_modules(PM_NOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(PM_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PM_APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
# The development server.
pkg_check_modules(PM_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_package(GTest REQUIRED)

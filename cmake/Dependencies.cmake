# Every library the project uses, found once so that each area's CMakeLists only links targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(CORVANDEL_TESTS)
  find_package(GTest REQUIRED)
endif()
# Header-only: Asio and Beast, for the local service's HTTP server.
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswresample libswscale)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-shm xcb-damage xcb-xfixes xcb-composite xcb-render xcb-renderutil
  xcb-ewmh xcb-icccm xcb-keysyms xcb-image xcb-shape)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)

find_library(YUV_LIBRARY yuv REQUIRED)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(Yuv::yuv UNKNOWN IMPORTED)
set_target_properties(Yuv::yuv PROPERTIES IMPORTED_LOCATION "${YUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${YUV_INCLUDE_DIR}")

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick Multimedia)

# Every library comes from a Debian package that scripts/setup installs.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost REQUIRED)
find_package(benchmark QUIET)
# Qt 6 Widgets: only the user interface's Qt targets link it (src/app/ui/qt).
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus)
# Qt 6 WebEngine, optional: the sign-in pane's embedded browser (src/app/ui/qt/qt_login_view).
find_package(Qt6 QUIET OPTIONAL_COMPONENTS WebEngineWidgets)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop's proxy settings, PAC files and WPAD.
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)

add_library(quarn_deps INTERFACE)
target_link_libraries(quarn_deps INTERFACE
  fmt::fmt SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl
  nlohmann_json::nlohmann_json yaml-cpp ICU::uc ICU::i18n Boost::headers
  PkgConfig::LIBZIP PkgConfig::UCHARDET PkgConfig::LIBSECRET PkgConfig::LIBPROXY Threads::Threads ${CMAKE_DL_LIBS})
# libbacktrace (shipped with g++): names, files and lines of stack frames from debug information.
target_link_libraries(quarn_deps INTERFACE backtrace)

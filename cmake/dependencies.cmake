# Every third-party library comes from Debian's packages (scripts/install-deps). They are found once here and
# linked privately into murmia_core, so rooms add sources without touching the build.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(MURMIA_PKG REQUIRED IMPORTED_TARGET
  sqlite3 libcurl libpcre2-8 icu-uc icu-i18n libsodium libbrotlidec libbrotlienc libpng speexdsp libsecret-1 uuid)

find_path(MURMIA_ASIO_INCLUDE asio.hpp REQUIRED)
find_path(MURMIA_HTTPLIB_INCLUDE httplib.h REQUIRED)
# The page host serves over Boost.Beast (header-only, on Boost.Asio).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)

add_library(murmia_third_party INTERFACE)
target_link_libraries(murmia_third_party INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json PkgConfig::MURMIA_PKG Boost::headers)
target_compile_definitions(murmia_third_party INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED BOOST_ASIO_NO_DEPRECATED
                                                         BOOST_BEAST_USE_STD_STRING_VIEW)

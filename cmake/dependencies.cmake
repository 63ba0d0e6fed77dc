# Every third-party library comes from Debian's packages (scripts/install-deps) and is found once here, one target
# per library, so each target links what its own files include. murmia_core links them privately except the two
# its public headers expose (fmt and nlohmann/json); a test or tool that includes a library itself links it too.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(MURMIA_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MURMIA_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MURMIA_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(MURMIA_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(MURMIA_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(MURMIA_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(MURMIA_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(MURMIA_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(MURMIA_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(MURMIA_UUID REQUIRED IMPORTED_TARGET uuid)
# The tests and the page-host bench speak HTTP to the page host through cpp-httplib's client (Debian builds it as
# a library, with TLS and compression).
pkg_check_modules(MURMIA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_path(MURMIA_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(murmia_asio INTERFACE)
target_include_directories(murmia_asio SYSTEM INTERFACE ${MURMIA_ASIO_INCLUDE})
target_compile_definitions(murmia_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# The page host serves over Boost.Beast (header-only, on Boost.Asio).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
add_library(murmia_beast INTERFACE)
target_link_libraries(murmia_beast INTERFACE Boost::headers)
target_compile_definitions(murmia_beast INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)


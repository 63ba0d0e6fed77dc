# The Windows build's third-party libraries: static builds of Debian's sources in the prefix that
# scripts/build-windows-deps makes (MURMIA_WINDOWS_DEPS), and Debian's header-only libraries linked into it. The
# targets carry the names of the Linux build's (cmake/dependencies.cmake), so the rooms link them the same way.
if(NOT MURMIA_WINDOWS_DEPS OR NOT EXISTS ${MURMIA_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "murmia: MURMIA_WINDOWS_DEPS must name a finished prefix of scripts/build-windows-deps "
                      "(scripts/build --windows sets it)")
endif()
set(murmia_deps ${MURMIA_WINDOWS_DEPS})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)

# murmia_windows_library(<target> LIBS <file names in lib/> [DEFINES ...] [SYSTEM_LIBS ...])
function(murmia_windows_library target)
  cmake_parse_arguments(ARG "" "" "LIBS;DEFINES;SYSTEM_LIBS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(lib ${ARG_LIBS})
    if(NOT EXISTS ${murmia_deps}/lib/${lib})
      message(FATAL_ERROR "murmia: ${murmia_deps}/lib/${lib} is missing (rerun scripts/build-windows-deps)")
    endif()
    list(APPEND files ${murmia_deps}/lib/${lib})
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${murmia_deps}/include
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${files};${ARG_SYSTEM_LIBS}")
endfunction()

murmia_windows_library(PkgConfig::MURMIA_ZLIB LIBS libz.a)
murmia_windows_library(PkgConfig::MURMIA_SQLITE LIBS libsqlite3.a)
murmia_windows_library(PkgConfig::MURMIA_BROTLI LIBS libbrotlienc.a libbrotlidec.a libbrotlicommon.a)
murmia_windows_library(PkgConfig::MURMIA_CURL LIBS libcurl.a DEFINES CURL_STATICLIB
  SYSTEM_LIBS PkgConfig::MURMIA_BROTLI PkgConfig::MURMIA_ZLIB ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi)
murmia_windows_library(PkgConfig::MURMIA_PCRE2 LIBS libpcre2-8.a DEFINES PCRE2_STATIC)
# Only ICU's common library: the program uses its character properties, case mapping and UTF-8 macros.
murmia_windows_library(PkgConfig::MURMIA_ICU LIBS libsicuuc.a libsicudt.a DEFINES U_STATIC_IMPLEMENTATION)
# ICU's stub data library (a few hundred bytes) links fine and leaves every ICU call without data at run time.
file(SIZE ${murmia_deps}/lib/libsicudt.a murmia_icu_data_size)
if(murmia_icu_data_size LESS 1000000)
  message(FATAL_ERROR "murmia: ${murmia_deps}/lib/libsicudt.a is ICU's empty stub, not its data (rerun "
                      "scripts/build-windows-deps after removing the prefix)")
endif()
murmia_windows_library(PkgConfig::MURMIA_SODIUM LIBS libsodium.a DEFINES SODIUM_STATIC)
murmia_windows_library(PkgConfig::MURMIA_PNG LIBS libpng16.a libz.a)
murmia_windows_library(PkgConfig::MURMIA_SPEEXDSP LIBS libspeexdsp.a)
# OpenSSL serves only the tests' HTTPS stand-in (tests/support/stand_in); the program never links it. Its prefix is
# the one of `scripts/build-windows-deps --openssl` (MURMIA_WINDOWS_OPENSSL).
set(MURMIA_WINDOWS_OPENSSL "" CACHE PATH "murmia: the prefix of the tests' OpenSSL (scripts/build-windows-deps --openssl)")
if(NOT MURMIA_WINDOWS_OPENSSL OR NOT EXISTS ${MURMIA_WINDOWS_OPENSSL}/.complete)
  message(FATAL_ERROR "murmia: MURMIA_WINDOWS_OPENSSL must name a finished prefix of "
                      "`scripts/build-windows-deps --openssl` (scripts/build --windows sets it)")
endif()
set(murmia_deps_main ${murmia_deps})
set(murmia_deps ${MURMIA_WINDOWS_OPENSSL})
murmia_windows_library(OpenSSL::Crypto LIBS libcrypto.a SYSTEM_LIBS ws2_32 gdi32 crypt32 advapi32 user32)
murmia_windows_library(OpenSSL::SSL LIBS libssl.a SYSTEM_LIBS OpenSSL::Crypto)
set(murmia_deps ${murmia_deps_main})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${murmia_deps}/include)

add_library(murmia_asio INTERFACE)
target_include_directories(murmia_asio SYSTEM INTERFACE ${murmia_deps}/include)
target_compile_definitions(murmia_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(murmia_asio INTERFACE ws2_32 mswsock)

add_library(murmia_beast INTERFACE)
target_include_directories(murmia_beast SYSTEM INTERFACE ${murmia_deps}/include)
target_compile_definitions(murmia_beast INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(murmia_beast INTERFACE ws2_32 mswsock)

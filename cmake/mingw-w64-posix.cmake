# Cross-building for 64-bit Windows with Debian's mingw-w64 GCC, posix thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MURMIA_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MURMIA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MURMIA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MURMIA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MURMIA_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MURMIA_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the toolchain's own root and from the prefix of the Windows libraries
# (CMAKE_PREFIX_PATH); programs (code generators, ninja) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MURMIA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix of scripts/build-windows-deps is searched like the toolchain's own root.
set(MURMIA_WINDOWS_DEPS "" CACHE PATH "murmia: the prefix of the Windows libraries (scripts/build-windows-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MURMIA_WINDOWS_DEPS)
if(MURMIA_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MURMIA_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${MURMIA_WINDOWS_DEPS})
endif()

# Cross build for ARMv6 hard-float devices (ARM1176: Raspberry Pi 1 and Zero)
# with the compiler and sysroot that scripts/armv6-sysroot builds from
# Debian's sources into build/armv6-sysroot. The compiler's defaults are the
# CPU (ARMv6, VFPv2, hard-float, ARM mode); every library is found in the
# sysroot only, never among the machine's armhf (ARMv7 Thumb-2) libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CORVANE_ARMV6_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armv6-sysroot" CACHE PATH
    "What scripts/armv6-sysroot built")
set(_corvane_tc "${CORVANE_ARMV6_ROOT}/toolchain")
if(NOT EXISTS "${_corvane_tc}/bin/arm-unknown-linux-gnueabihf-g++")
  message(FATAL_ERROR "No ARMv6 compiler in ${_corvane_tc}: run scripts/armv6-sysroot first")
endif()
set(CMAKE_C_COMPILER "${_corvane_tc}/bin/arm-unknown-linux-gnueabihf-gcc")
set(CMAKE_CXX_COMPILER "${_corvane_tc}/bin/arm-unknown-linux-gnueabihf-g++")
set(CMAKE_AR "${_corvane_tc}/bin/arm-unknown-linux-gnueabihf-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_corvane_tc}/bin/arm-unknown-linux-gnueabihf-ranlib" CACHE FILEPATH "")
set(CMAKE_SYSROOT "${_corvane_tc}/arm-unknown-linux-gnueabihf/sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Boost's headers (linked into the sysroot) through CMake's own module: the
# machine's Boost package files find the headers next to themselves.
set(Boost_NO_BOOST_CMAKE ON)
# pkg-config reads the sysroot's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
# ARMv6 has no 64-bit atomic instructions: GCC calls libatomic for them (the
# program's 64-bit counters, OpenSSL's CRYPTO_atomic_*). Linked statically,
# last on every link line, as the compiler's other runtime libraries are.
set(CMAKE_CXX_STANDARD_LIBRARIES "-l:libatomic.a" CACHE STRING "" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "-l:libatomic.a" CACHE STRING "" FORCE)

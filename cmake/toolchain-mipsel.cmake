# Cross-build for 32-bit little-endian MIPS (Debian's mipsel port): Debian's g++-mipsel-linux-gnu
# with its own C and C++ runtimes, the other libraries from the sysroot that
# scripts/mipsel-sysroot unpacks, and qemu-mipsel to run the test programs here.
#
#   cmake -S . -B build-mipsel -G Ninja --toolchain cmake/toolchain-mipsel.cmake
#
# KELVO_MIPSEL_SYSROOT (cache or environment) names the sysroot; default .cache/mipsel/sysroot.
# Host tools (openssl, python3) are still found on the host.

set(CMAKE_SYSTEM_NAME Linux)
# Settings.cmake names this "mipsle" for the tunnel server.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# The toolchain file is read again for every try_compile, where the cache is not at hand: the
# environment carries the choice there.
if(NOT KELVO_MIPSEL_SYSROOT)
  if(DEFINED ENV{KELVO_MIPSEL_SYSROOT})
    set(KELVO_MIPSEL_SYSROOT "$ENV{KELVO_MIPSEL_SYSROOT}")
  else()
    get_filename_component(KELVO_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.cache/mipsel/sysroot" ABSOLUTE)
  endif()
endif()
set(KELVO_MIPSEL_SYSROOT "${KELVO_MIPSEL_SYSROOT}" CACHE PATH "Sysroot of the mipsel libraries (scripts/mipsel-sysroot)")
set(ENV{KELVO_MIPSEL_SYSROOT} "${KELVO_MIPSEL_SYSROOT}")
if(NOT EXISTS "${KELVO_MIPSEL_SYSROOT}/.kelvo-packages")
  message(FATAL_ERROR "No mipsel sysroot at ${KELVO_MIPSEL_SYSROOT}: run scripts/setup --mipsel")
endif()

# --sysroot: the compiler keeps its own C and C++ runtimes and headers, and looks for every other
# header (multiarch folder first) and library in the sysroot, never in the host's /usr/include.
set(CMAKE_SYSROOT "${KELVO_MIPSEL_SYSROOT}")
# Libraries, headers and CMake packages only from the sysroot; programs only from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config, for the libraries that have no CMake package, reads the sysroot's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KELVO_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${KELVO_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KELVO_MIPSEL_SYSROOT}")

# ctest and gtest_discover_tests run the programs under the emulator, with the sysroot as /.
find_program(KELVO_QEMU_MIPSEL NAMES qemu-mipsel qemu-mipsel-static)
if(NOT KELVO_QEMU_MIPSEL)
  message(FATAL_ERROR "qemu-mipsel is missing: run scripts/setup --mipsel")
endif()
# Cached, so that the end-to-end tests start the client the same way.
set(CMAKE_CROSSCOMPILING_EMULATOR "${KELVO_QEMU_MIPSEL};-L;${KELVO_MIPSEL_SYSROOT}" CACHE STRING
    "How programs of this build run here")

# 32-bit MIPS has no 64-bit atomic instructions: GCC turns 64-bit std::atomic (metrics, deadlines,
# pong times) into calls to libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

# A router runs musl or an old glibc and has little flash: the programs are static and small (see
# KELVO_STATIC), with the OpenSSL that scripts/openssl-static builds for mipsel.
set(KELVO_STATIC ON CACHE BOOL "Fully static, size-optimised programs (release builds)")
if(DEFINED ENV{XDG_CACHE_HOME})
  set(_kelvo_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_kelvo_cache "$ENV{HOME}/.cache")
endif()
set(KELVO_OPENSSL_ROOT "${_kelvo_cache}/kelvo/openssl/mipsel" CACHE PATH
    "Static OpenSSL of scripts/openssl-static")

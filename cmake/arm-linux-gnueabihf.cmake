# Cross build for the device: 32-bit ARM, little-endian, hard-float, glibc,
# with Debian's cross compiler (g++-arm-linux-gnueabihf).  The shipped
# programs are built for size whatever the build type, so that they fit the
# device's flash.  The tests run on this machine through qemu-arm (qemu-user),
# which finds the target's loader and libraries under the cross sysroot; a
# build without tests (-DWIFITOOLS_TESTS=OFF) needs neither qemu nor GoogleTest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WIFITOOLS_CROSS_TRIPLE arm-linux-gnueabihf)
set(WIFITOOLS_CROSS_SYSROOT /usr/${WIFITOOLS_CROSS_TRIPLE})

# Debian's cross g++ unless the build names a compiler: clang (-DCMAKE_CXX_COMPILER=
# clang++-14) builds for the target named below, with Debian's cross binutils
# and the cross g++'s libraries.
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_C_COMPILER ${WIFITOOLS_CROSS_TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${WIFITOOLS_CROSS_TRIPLE}-g++)
endif()
set(CMAKE_CXX_COMPILER_TARGET ${WIFITOOLS_CROSS_TRIPLE})
set(CMAKE_C_COMPILER_TARGET ${WIFITOOLS_CROSS_TRIPLE})

set(WIFITOOLS_SIZE_TUNED ON CACHE BOOL "Compile the shipped programs with -Os whatever the build type")

# Found, not required: the top-level CMakeLists.txt asks for it when the tests
# are built, with a message that says so.
find_program(WIFITOOLS_QEMU_ARM qemu-arm)
if(WIFITOOLS_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIFITOOLS_QEMU_ARM} -L ${WIFITOOLS_CROSS_SYSROOT})
endif()

# Libraries and headers come from the target's side only; programs that the
# build runs (cmake, the shell) from the build machine's.
set(CMAKE_FIND_ROOT_PATH ${WIFITOOLS_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

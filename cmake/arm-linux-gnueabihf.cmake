# Cross build for the device: 32-bit ARM, little-endian, hard-float, glibc,
# with Debian's cross compiler (g++-arm-linux-gnueabihf).  Programs built here
# run on this machine through qemu-arm (qemu-user), which finds the target's
# loader and libraries under the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WIFITOOLS_CROSS_TRIPLE arm-linux-gnueabihf)
set(WIFITOOLS_CROSS_SYSROOT /usr/${WIFITOOLS_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${WIFITOOLS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIFITOOLS_CROSS_TRIPLE}-g++)

find_program(WIFITOOLS_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WIFITOOLS_QEMU_ARM} -L ${WIFITOOLS_CROSS_SYSROOT})

# Libraries and headers come from the target's side only; programs that the
# build runs (cmake, the shell) from the build machine's.
set(CMAKE_FIND_ROOT_PATH ${WIFITOOLS_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

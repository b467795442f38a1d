# Cross build for 64-bit Arm Linux with Debian's cross compilers (crossbuild-essential-arm64)
# against an arm64 Debian root file system (TESMORA_AARCH64_SYSROOT, made by scripts/cross-test
# or scripts/board-guide-check).
# Programs built here run on this PC under qemu-user, which finds the arm64 libraries through
# QEMU_LD_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TESMORA_AARCH64_SYSROOT "$ENV{TESMORA_AARCH64_SYSROOT}" CACHE PATH "arm64 root file system")
if(NOT IS_DIRECTORY "${TESMORA_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "TESMORA_AARCH64_SYSROOT='${TESMORA_AARCH64_SYSROOT}' is no arm64 root "
                      "file system (scripts/cross-test aarch64 makes one)")
endif()
# try_compile projects read this file again and need the setting too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESMORA_AARCH64_SYSROOT)
set(CMAKE_SYSROOT ${TESMORA_AARCH64_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers from the root file system only; programs (python3, ffmpeg) from this PC.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
# The folders of an arm64 Debian's own pkg-config (/usr/lib/pkgconfig holds what a vendor
# library installs under the prefix /usr).
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

# The test programs are listed and run through qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${CMAKE_SYSROOT})

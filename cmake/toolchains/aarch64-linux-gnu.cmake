# Cross-builds for 64-bit ARM Linux (aarch64) on an x86-64 Debian 12 machine,
# with Debian's cross compiler (crossbuild-essential-arm64) and the arm64
# builds of the libraries from Debian's archive through multiarch
# (scripts/setup.d/60-arm64-cross.sh installs both). Used by the *-arm64
# presets; an ARM machine builds natively with the ordinary presets instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVEL_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVEL_CROSS_TRIPLE})

# Libraries and headers of the target only; programs (help2man, python3,
# gzip) of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the arm64 .pc files of multiarch packages, never this
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KORVEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# bn24's Python: the arm64 libpython3.11 of Debian's multiarch package. The
# interpreter FindPython runs is this machine's, so the library and headers
# are named here.
set(Python3_LIBRARY /usr/lib/${KORVEL_CROSS_TRIPLE}/libpython3.11.so)
set(Python3_INCLUDE_DIR /usr/include/python3.11)

# Built programs run under qemu-user: the manual pages are made from bn3's
# --help, and the tests run the programs (tests/support/run_emulated.sh).
get_filename_component(_korvel_source ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_korvel_source}/tests/support/run_emulated.sh)

# The Debian package is for arm64; dpkg-shlibdeps looks up the arm64 packages.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

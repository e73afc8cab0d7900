# 32-bit ARM (armhf) with Debian's cross compiler and Debian's multiarch armhf
# libraries:
#   apt-get install g++-arm-linux-gnueabihf qemu-user
#   dpkg --add-architecture armhf && apt-get update
#   apt-get install libc6-dev:armhf libstdc++6:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
# Programs are linked against the multiarch libraries in /usr/lib/arm-linux-gnueabihf
# (the ones a phone image and "qemu-arm -L /" load at run time) ahead of the
# copies that come with the cross toolchain, and built programs run under
# qemu-arm with "/" as the prefix for the ARM loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VARN_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VARN_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARN_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VARN_ARM_TRIPLE})
# GCC's note that GCC 7.1 changed how some aggregates are passed concerns
# only mixing code built by GCC before 7.1; nothing here is.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Multiarch library folders first, so libc, libstdc++ and OpenSSL come from
# the armhf runtime packages rather than the toolchain's own sysroot.
set(VARN_ARM_LINK_DIRS "-L/usr/lib/${VARN_ARM_TRIPLE} -L/lib/${VARN_ARM_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VARN_ARM_LINK_DIRS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VARN_ARM_LINK_DIRS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VARN_ARM_LINK_DIRS}")

# Libraries and packages are found in the multiarch folders of the target
# (CMAKE_LIBRARY_ARCHITECTURE); pkg-config looks there only.
# libopenobex2-dev exists for one architecture at a time on a machine, so
# scripts/setup.sh unpacks the armhf one into build-armhf/openobex.
get_filename_component(VARN_ARM_OBEX "${CMAKE_CURRENT_LIST_DIR}/../../build-armhf/openobex" ABSOLUTE)
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${VARN_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig:${VARN_ARM_OBEX}/usr/lib/${VARN_ARM_TRIPLE}/pkgconfig")

# Built programs (test discovery, ctest) run under user-mode emulation; binfmt
# handlers are not assumed, so the emulator is named on every command line.
find_program(VARN_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARN_QEMU_ARM} -L /)

# Cross-building for arm64 with Debian's cross compiler (g++-aarch64-linux-gnu) against the
# arm64 multiarch -dev packages (scripts/setup --arm64). The tests run under qemu-user: CTest
# and GoogleTest's test discovery start each arm64 program through the emulator, which finds
# the arm64 C and C++ runtime under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch libraries and headers live beside the host's, so the host's prefix stays the
# root; pkg-config reads only the arm64 .pc files.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(CAMTOOLS_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMTOOLS_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)

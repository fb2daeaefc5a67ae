# A build of vok for 64-bit ARM (Debian's arm64) with Debian's cross
# compiler, g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-arm64.cmake
# Only vok, its manual page and the virtual machines' measuring tool are
# built: the tests run on the build machine (see CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VOK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER ${VOK_CROSS_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${VOK_CROSS_TRIPLET}-gcc)

# Libraries and headers come from the cross compiler's own tree, programs
# from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VOK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

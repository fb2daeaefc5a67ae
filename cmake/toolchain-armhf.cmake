# A build of vok for 32-bit ARM with hardware floating point (Debian's
# armhf) with Debian's cross compiler, g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake
# Only vok, its manual page and the virtual machines' measuring tool are
# built: the tests run on the build machine (see CMakeLists.txt).  Like
# every 32-bit build of vok, this one counts time in 64 bits (see
# CMakeLists.txt), so that it holds the years past 2038.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VOK_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER ${VOK_CROSS_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${VOK_CROSS_TRIPLET}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${VOK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

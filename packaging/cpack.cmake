# Read by cpack before it makes a package: the Maintainer field, from the
# cache variable or from the environment of this cpack run.
set(VOK_PACKAGE_MAINTAINER "${CPACK_VOK_PACKAGE_MAINTAINER}")
include("${CPACK_VOK_SOURCE_DIR}/packaging/maintainer.cmake")
vok_package_maintainer(maintainer problem)
if(NOT maintainer)
  message(FATAL_ERROR "vok: ${problem}")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_PACKAGE_CONTACT "${maintainer}")

# The part of the install that depends on the prefix of the install itself:
# the link bin/vok to the program in lib/vok, the link lib/vok/vok.dat into
# the state directory (which it creates) and the systemd units that name
# those paths, in the place where systemd looks for that prefix.  Run by
# cmake_install.cmake, with VOK_* set by the top-level CMakeLists.txt.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(destdir "$ENV{DESTDIR}")

# GNUInstallDirs' rule for the absolute state directory, applied to this
# install's prefix: /var for the prefixes / and /usr, /var/opt/NAME for
# /opt/NAME, and the prefix's own var otherwise.
if(IS_ABSOLUTE "${VOK_LOCALSTATEDIR}")
  set(localstate "${VOK_LOCALSTATEDIR}")
elseif(prefix MATCHES "^/(usr/?)?$")
  set(localstate "/${VOK_LOCALSTATEDIR}")
elseif(prefix MATCHES "^/opt/([^/]+)/?$")
  set(localstate "/${VOK_LOCALSTATEDIR}/opt/${CMAKE_MATCH_1}")
else()
  set(localstate "${prefix}/${VOK_LOCALSTATEDIR}")
endif()
set(state_dir "${localstate}/lib/vok")
set(program_dir "${prefix}/${VOK_PROGRAM_DIR}")
set(bin_dir "${prefix}/${VOK_BINDIR}")

# Installs one generated file or link, announced and listed in the manifest
# as cmake's own rules do.
macro(vok_installed path)
  message(STATUS "Installing: ${destdir}${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destdir}${path}")
endmacro()

function(vok_write path content)
  get_filename_component(directory "${destdir}${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${directory}")
  file(WRITE "${destdir}${path}" "${content}")
endfunction()

# A relative link within the prefix, so that the tree may be moved whole;
# the calibration link is absolute, since the state directory may lie
# outside the prefix (/var for /usr).
file(RELATIVE_PATH program_from_bin "${bin_dir}" "${program_dir}/vok")
file(MAKE_DIRECTORY "${destdir}${bin_dir}" "${destdir}${state_dir}")
file(CREATE_LINK "${program_from_bin}" "${destdir}${bin_dir}/vok" SYMBOLIC)
vok_installed("${bin_dir}/vok")
file(CREATE_LINK "${state_dir}/vok.dat" "${destdir}${program_dir}/vok.dat" SYMBOLIC)
vok_installed("${program_dir}/vok.dat")

# vok's exit status is the time of day in 10-minute steps, 0 to 143: listed
# sixteen to a line, each line adding to the list.
set(VOK_SUCCESS_EXIT_STATUS "")
foreach(first RANGE 1 143 16)
  math(EXPR last "${first} + 15")
  if(last GREATER 143)
    set(last 143)
  endif()
  set(line "SuccessExitStatus=")
  foreach(status RANGE ${first} ${last})
    string(APPEND line "${status} ")
  endforeach()
  string(STRIP "${line}" line)
  string(APPEND VOK_SUCCESS_EXIT_STATUS "${line}\n")
endforeach()
string(STRIP "${VOK_SUCCESS_EXIT_STATUS}" VOK_SUCCESS_EXIT_STATUS)
set(VOK_PROGRAM "${bin_dir}/vok")
set(VOK_CALIBRATION_FILE "${state_dir}/vok.dat")
set(VOK_STATE_DIRECTORY "${state_dir}")
set(VOK_CONDITION "${program_dir}/vok-ntp-check")
set(VOK_NTP_MARK "${state_dir}/ntp-kept")

# systemd reads system units from /etc, /run, /usr/local/lib and /usr/lib
# (and /lib where /usr is not merged), so only the prefixes /usr, /usr/local
# and / have a place of their own; a unit under any other prefix would never
# be read, and the install says so instead of leaving it there.
string(REGEX REPLACE "/+$" "" bare_prefix "${prefix}")
if(NOT VOK_SYSTEMD_UNIT_DIR STREQUAL "")
  set(unit_dir "${VOK_SYSTEMD_UNIT_DIR}")
elseif(bare_prefix STREQUAL "/usr")
  set(unit_dir "${VOK_SYSTEMD_USR_UNIT_DIR}")
elseif(bare_prefix STREQUAL "/usr/local")
  set(unit_dir "/usr/local/lib/systemd/system")
elseif(bare_prefix STREQUAL "")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "")
  message(STATUS "Not installing vok-drift.service and vok-drift.timer: systemd reads no units under "
    "${prefix} (configure with -DVOK_SYSTEMD_UNIT_DIR=/etc/systemd/system to put them there)")
endif()
if(NOT unit_dir STREQUAL "")
  file(READ "${VOK_SOURCE_DIR}/packaging/vok-drift.service.in" template)
  string(CONFIGURE "${template}" unit @ONLY)
  vok_write("${unit_dir}/vok-drift.service" "${unit}")
  vok_installed("${unit_dir}/vok-drift.service")
  file(READ "${VOK_SOURCE_DIR}/packaging/vok-drift.timer" unit)
  vok_write("${unit_dir}/vok-drift.timer" "${unit}")
  vok_installed("${unit_dir}/vok-drift.timer")
endif()

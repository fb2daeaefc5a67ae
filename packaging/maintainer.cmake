# Who made the package, as Debian writes it ("Full Name <address>"), for the
# Maintainer field and the changelog's trailer.  The project names nobody:
# whoever builds the package names themselves, with the cache variable
# VOK_PACKAGE_MAINTAINER or, as Debian's own tools read them, DEBFULLNAME and
# DEBEMAIL (which may also hold the whole "Full Name <address>").  Included
# at install time and by cpack, so that the environment of those runs counts.

# vok_package_maintainer(OUT_MAINTAINER OUT_PROBLEM): sets OUT_MAINTAINER, or
# leaves it empty and says in OUT_PROBLEM what is missing or malformed.
function(vok_package_maintainer out_maintainer out_problem)
  set(maintainer "${VOK_PACKAGE_MAINTAINER}")
  set(source "VOK_PACKAGE_MAINTAINER")
  if(maintainer STREQUAL "")
    set(source "DEBFULLNAME and DEBEMAIL")
    set(name "$ENV{DEBFULLNAME}")
    set(address "$ENV{DEBEMAIL}")
    if(address MATCHES "^(.*[^ ]) *<(.*)>$")
      if(name STREQUAL "")
        set(name "${CMAKE_MATCH_1}")
      endif()
      set(address "${CMAKE_MATCH_2}")
    endif()
    if(NOT name STREQUAL "" AND NOT address STREQUAL "")
      set(maintainer "${name} <${address}>")
    endif()
  endif()
  set(problem "")
  if(maintainer STREQUAL "")
    set(problem "the Debian package needs a maintainer: set DEBFULLNAME and DEBEMAIL, or configure with -DVOK_PACKAGE_MAINTAINER=\"Full Name <address>\"")
  elseif(NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    set(problem "the maintainer \"${maintainer}\" (from ${source}) is not of the form \"Full Name <address>\"")
    set(maintainer "")
  endif()
  set(${out_maintainer} "${maintainer}" PARENT_SCOPE)
  set(${out_problem} "${problem}" PARENT_SCOPE)
endfunction()

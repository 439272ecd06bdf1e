# Debian's hardening flags, as dpkg-buildflags gives them, for every target: the stack protector, fortified libc
# calls, format checks, read-only relocations bound at start-up. tamsel parses cradleBins and TOML from anyone.
option(TAMSEL_HARDEN "Compile and link with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT TAMSEL_HARDEN)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
# bindnow is not among Debian 12's defaults, hence +all; a DEB_BUILD_MAINT_OPTIONS of the caller comes after it
# and wins. The file and debug prefix maps are left out: the package is stripped anyway, and the build tree's
# debug info keeps real paths for gdb and the sanitizers' traces.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
set(_maint_options "hardening=+all reproducible=-fixfilepath,-fixdebugpath $ENV{DEB_BUILD_MAINT_OPTIONS}")
foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_maint_options}"
                          ${DPKG_BUILDFLAGS} --get ${_kind}
                  OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  # Optimisation and debug info are the build type's.
  list(FILTER _flags EXCLUDE REGEX "^-(O.*|g.*)$")
  # _FORTIFY_SOURCE does nothing without optimisation, and under ASan its checked copies abort before the
  # sanitizer can report (clang), or bypass its interceptors: the sanitizer builds do without it.
  if(_build_type STREQUAL "DEBUG" OR TAMSEL_SANITIZE OR TAMSEL_FUZZ)
    list(FILTER _flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  set(_hardening_${_kind} ${_flags})
endforeach()
string(REPLACE ";" " " _shown "${_hardening_CPPFLAGS};${_hardening_CXXFLAGS};${_hardening_LDFLAGS}")
message(STATUS "Hardening flags (dpkg-buildflags): ${_shown}")

# Directory-wide, so that the BLAKE3 sources are hardened too; included before any target is made. The
# warnings of tamsel-warnings come later on the command line, so its -Wformat=2 is not lowered by -Wformat.
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_hardening_CPPFLAGS};${_hardening_CFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${_hardening_CPPFLAGS};${_hardening_CXXFLAGS}>")
add_link_options(${_hardening_LDFLAGS})

# Install layout and the Debian package. Everything the binary needs at run time is inside it; what is
# installed beside it is documentation, written at build time by tools/docgen from the grammar.
include(GNUInstallDirs)

# CHANGELOG (Debian format) is the release history; its newest entry must be this version, and its date is
# the date of the manual pages and, in scripts/package.sh, SOURCE_DATE_EPOCH of the package.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG _changelog)
list(GET _changelog 0 _newest)
if(NOT _newest MATCHES "^tamsel \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG: the newest entry must be for version ${PROJECT_VERSION}: '${_newest}'")
endif()
foreach(_line IN LISTS _changelog)
  if(_line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_day ${CMAKE_MATCH_1})
    set(_year ${CMAKE_MATCH_3})
    set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND _months ${CMAKE_MATCH_2} _month)
    break()
  endif()
endforeach()
if(NOT DEFINED _day OR _month EQUAL -1)
  message(FATAL_ERROR "CHANGELOG: the newest entry has no ' -- name <address>  Www, DD Mmm YYYY ...' line")
endif()
math(EXPR _month "${_month} + 1")
string(LENGTH "${_day}" _len)
if(_len EQUAL 1)
  set(_day 0${_day})
endif()
if(_month LESS 10)
  set(_month 0${_month})
endif()
set(TAMSEL_RELEASE_DATE ${_year}-${_month}-${_day})

# Set the modes ourselves: what the package holds must not depend on the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

function(tamsel_install_rules docs)
  install(TARGETS tamsel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${docs}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
  # Where each shell looks for the completions a package brings.
  install(FILES ${docs}/completions/tamsel.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME tamsel)
  install(FILES ${docs}/completions/_tamsel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${docs}/completions/tamsel.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${docs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()

set(TAMSEL_MAINTAINER "tamsel maintainers <tamsel@harrowfold.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamsel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAMSEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAMSEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/Harrowfold/tamsel)
# Depends comes from dpkg-shlibdeps, reading the binary's own needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reference command-line tool of the Harrowfold corvel ecosystem")
# CPack puts the summary above this as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tamsel scaffolds corvel workspaces and crates, validates corvel trees,
binaries, compositions, depots and binary layouts, packs flintBins into
self-extracting cradleBins, signs and verifies artifacts with Ed25519, and
checks the developer's toolchain.")
include(CPack)

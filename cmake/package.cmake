# Install layout and the Debian package. Everything the binary needs at run time is inside it; what is
# installed beside it is documentation, written at build time by tools/docgen from the grammar.
include(GNUInstallDirs)

# CHANGELOG (Debian format, read by dpkg's own parser) is the release history. Its newest entry must be this
# version; its date dates the manual pages and, as SOURCE_DATE_EPOCH unless that is set, the package's files.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG)
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
foreach(_field Version Timestamp)
  execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/CHANGELOG -S ${_field}
                  OUTPUT_VARIABLE _changelog_${_field} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT _changelog_Version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG: the newest entry is for ${_changelog_Version}, the project is ${PROJECT_VERSION}")
endif()
set(TAMSEL_RELEASE_EPOCH ${_changelog_Timestamp})
# string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH.
set(_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${TAMSEL_RELEASE_EPOCH})
string(TIMESTAMP TAMSEL_RELEASE_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_saved_epoch}")

# Debian's common-licenses has no AGPL-3, so the copyright file carries the whole of LICENSE, indented as the
# machine-readable format wants: a space before every line, " ." for an empty one.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
             ${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TAMSEL_LICENSE_TEXT)
string(REGEX REPLACE "\n$" "" TAMSEL_LICENSE_TEXT "${TAMSEL_LICENSE_TEXT}")
string(REPLACE "\n" "\n " TAMSEL_LICENSE_TEXT " ${TAMSEL_LICENSE_TEXT}")
# Twice, as a match takes the newline that the next empty line would start with.
foreach(_pass 1 2)
  string(REPLACE "\n \n" "\n .\n" TAMSEL_LICENSE_TEXT "${TAMSEL_LICENSE_TEXT}")
endforeach()
set(TAMSEL_COPYRIGHT_FILE ${CMAKE_BINARY_DIR}/packaging/copyright)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${TAMSEL_COPYRIGHT_FILE} @ONLY)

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
  # The README of the package is for its users; building and testing stay in the repository's README.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/README.user.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
  install(FILES ${TAMSEL_COPYRIGHT_FILE} ${docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
checks the developer's toolchain.

tamsel is free software under the GNU Affero General Public License,
version 3 or later.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Read by cpack when it runs: SOURCE_DATE_EPOCH from the changelog unless it is set, so that `cpack` and the
# `package` target give the same bytes on every run too.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")\n  set(ENV{SOURCE_DATE_EPOCH} ${TAMSEL_RELEASE_EPOCH})\nendif()\n")
include(CPack)

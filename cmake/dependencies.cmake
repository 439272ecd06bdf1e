# Every dependency comes from a Debian package (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(ZLIB REQUIRED)
# What the gzip reader inflates with: ISA-L (libisal-dev), about twice as fast as zlib, which stays as
# the fallback of a build that has no ISA-L. "isal" fails without it, "zlib" never looks for it.
set(TAMSEL_INFLATE auto CACHE STRING "gzip reader's inflate: auto (ISA-L when found, else zlib), isal or zlib")
set_property(CACHE TAMSEL_INFLATE PROPERTY STRINGS auto isal zlib)
if(TAMSEL_INFLATE STREQUAL "isal")
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
elseif(TAMSEL_INFLATE STREQUAL "auto")
  pkg_check_modules(ISAL IMPORTED_TARGET libisal)
elseif(NOT TAMSEL_INFLATE STREQUAL "zlib")
  message(FATAL_ERROR "TAMSEL_INFLATE is auto, isal or zlib, not '${TAMSEL_INFLATE}'")
endif()
if(ISAL_FOUND AND NOT TAMSEL_INFLATE STREQUAL "zlib")
  set(TAMSEL_INFLATE_LIBRARY isal)
else()
  set(TAMSEL_INFLATE_LIBRARY zlib)
endif()
message(STATUS "gzip reader inflates through ${TAMSEL_INFLATE_LIBRARY}")
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(ICU REQUIRED COMPONENTS uc)
include(cmake/blake3.cmake)

# How the libraries are linked. With TAMSEL_STATIC_DEPS (the default, off in sanitizer and fuzz builds,
# whose runtimes must see every allocation) libstdc++, libdeflate, libsodium and ICU's common library
# are linked into the executables, fmt, spdlog and toml++ as headers: loading and relocating eight
# shared libraries took more than half of a run's start-up, about 2.5 ms, which every command paid.
# Shared stay ISA-L and zlib (small C libraries; lintian counts an embedded zlib as an error). ICU's
# 31 MB data library is not linked at all: what tamsel asks of ICU is built into its common library, and
# lib/base/src/icu_common_data.cpp gives it an empty table of data.
set(_static_default ON)
if(TAMSEL_SANITIZE OR TAMSEL_FUZZ)
  set(_static_default OFF)
endif()
option(TAMSEL_STATIC_DEPS "Link libstdc++, fmt, spdlog, toml++, libdeflate, libsodium and ICU statically"
       ${_static_default})
# The default is only a default: a build folder configured before keeps its value when TAMSEL_SANITIZE
# is turned on. Linked in, libstdc++ puts __cxa_throw in the executable, in front of the interceptor
# with which ASan clears the stack an exception unwinds, and UBSan's runtime loads the shared one beside.
if(TAMSEL_STATIC_DEPS AND (TAMSEL_SANITIZE OR TAMSEL_FUZZ))
  message(FATAL_ERROR "sanitizer and fuzz builds link the libraries shared: add -DTAMSEL_STATIC_DEPS=OFF")
endif()

function(_tamsel_static_library target)
  find_library(_path_${target} NAMES ${ARGN} NO_CACHE REQUIRED)
  add_library(tamsel::${target} INTERFACE IMPORTED)
  set_target_properties(tamsel::${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${_path_${target}}")
endfunction()

add_library(tamsel::toml INTERFACE IMPORTED)
add_library(tamsel::fmt INTERFACE IMPORTED)
add_library(tamsel::spdlog INTERFACE IMPORTED)
add_library(tamsel::icu INTERFACE IMPORTED)
if(TAMSEL_STATIC_DEPS)
  set_target_properties(tamsel::toml PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TOMLPP_INCLUDE_DIRS}"
                                                INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
  set_target_properties(tamsel::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
  # Not spdlog::spdlog_header_only, which also links the shared fmt::fmt: only --as-needed, which GCC
  # leaves out of sanitizer links and clang does not pass, would keep libfmt.so out of the binary.
  get_target_property(_spdlog_include spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(tamsel::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_include}"
                                                  INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
                                                  INTERFACE_LINK_LIBRARIES "fmt::fmt-header-only;Threads::Threads")
  _tamsel_static_library(deflate libdeflate.a)
  _tamsel_static_library(sodium libsodium.a)
  _tamsel_static_library(icuuc libicuuc.a)
  set_target_properties(tamsel::icu PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ICU_INCLUDE_DIRS}"
                                               INTERFACE_LINK_LIBRARIES "tamsel::icuuc;tamsel-icu-common-data;${CMAKE_DL_LIBS};Threads::Threads")
  add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++> $<$<LINK_LANGUAGE:CXX>:-static-libgcc>)
  message(STATUS "C++ libraries, libdeflate, libsodium and ICU linked statically")
else()
  set_target_properties(tamsel::toml PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::TOMLPP)
  set_target_properties(tamsel::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
  set_target_properties(tamsel::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES spdlog::spdlog)
  add_library(tamsel::deflate INTERFACE IMPORTED)
  set_target_properties(tamsel::deflate PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::LIBDEFLATE)
  add_library(tamsel::sodium INTERFACE IMPORTED)
  set_target_properties(tamsel::sodium PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::SODIUM)
  set_target_properties(tamsel::icu PROPERTIES INTERFACE_LINK_LIBRARIES ICU::uc)
endif()

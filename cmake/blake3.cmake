# BLAKE3: a system libblake3 when there is one, else the official C sources that
# Debian installs with librust-blake3-dev, built here as a static library.
pkg_check_modules(BLAKE3 QUIET IMPORTED_TARGET libblake3)
if(BLAKE3_FOUND)
  add_library(tamsel-blake3 INTERFACE)
  target_link_libraries(tamsel-blake3 INTERFACE PkgConfig::BLAKE3)
  return()
endif()

file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(REVERSE _blake3_dirs)
find_path(BLAKE3_SOURCE_DIR blake3.c blake3_dispatch.c HINTS ${_blake3_dirs} NO_DEFAULT_PATH REQUIRED)
message(STATUS "BLAKE3 C sources: ${BLAKE3_SOURCE_DIR}")

set(_b3 ${BLAKE3_SOURCE_DIR})
add_library(tamsel-blake3 STATIC ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(tamsel-blake3 PRIVATE
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_sources(tamsel-blake3 PRIVATE ${_b3}/blake3_neon.c)
  target_compile_definitions(tamsel-blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(tamsel-blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(tamsel-blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(tamsel-blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

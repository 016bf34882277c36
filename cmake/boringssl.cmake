# Locates the patched BoringSSL: VELK_BORINGSSL_ROOT (cache variable or
# environment), otherwise scripts/boringssl.sh fetches and builds it into the
# user's cache and prints its prefix.
set(VELK_BORINGSSL_ROOT "$ENV{VELK_BORINGSSL_ROOT}" CACHE PATH "Prefix of the patched BoringSSL build")
# The environment names the build to use now: a build directory configured
# before the patches changed must not keep compiling against the old one.
if(NOT "$ENV{VELK_BORINGSSL_ROOT}" STREQUAL "" AND NOT VELK_BORINGSSL_ROOT STREQUAL "$ENV{VELK_BORINGSSL_ROOT}")
  set(VELK_BORINGSSL_ROOT "$ENV{VELK_BORINGSSL_ROOT}" CACHE PATH "Prefix of the patched BoringSSL build" FORCE)
endif()
if(NOT VELK_BORINGSSL_ROOT)
  message(STATUS "velk: obtaining BoringSSL through scripts/boringssl.sh")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/boringssl.sh"
    OUTPUT_VARIABLE _velk_bssl_out
    RESULT_VARIABLE _velk_bssl_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _velk_bssl_rc EQUAL 0)
    message(FATAL_ERROR "velk: scripts/boringssl.sh failed (exit ${_velk_bssl_rc}); its messages above say which step")
  endif()
  string(REGEX REPLACE ".*\n" "" _velk_bssl_prefix "${_velk_bssl_out}")
  set(VELK_BORINGSSL_ROOT "${_velk_bssl_prefix}" CACHE PATH "Prefix of the patched BoringSSL build" FORCE)
endif()
if(NOT EXISTS "${VELK_BORINGSSL_ROOT}/lib/libssl.a")
  message(FATAL_ERROR "velk: no BoringSSL build at ${VELK_BORINGSSL_ROOT}")
endif()
message(STATUS "velk: BoringSSL at ${VELK_BORINGSSL_ROOT}")

find_package(Threads REQUIRED)
add_library(boringssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(boringssl_crypto PROPERTIES
  IMPORTED_LOCATION "${VELK_BORINGSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELK_BORINGSSL_ROOT}/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(boringssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(boringssl_ssl PROPERTIES
  IMPORTED_LOCATION "${VELK_BORINGSSL_ROOT}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELK_BORINGSSL_ROOT}/include"
  INTERFACE_LINK_LIBRARIES boringssl_crypto)
set(VELK_BSSL_TOOL "${VELK_BORINGSSL_ROOT}/bin/bssl")

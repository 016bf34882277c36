# nghttp2's library compiled into our own build: static, position
# independent, every symbol hidden (the modules that link it export only
# their PyInit_). Its source comes from scripts/nghttp2.sh (Debian's source
# package, fetched into the cache directory), or VELK_NGHTTP2_SOURCE.
set(VELK_NGHTTP2_SOURCE "$ENV{VELK_NGHTTP2_SOURCE}" CACHE PATH "nghttp2 source tree (with lib/)")
if(NOT VELK_NGHTTP2_SOURCE OR NOT EXISTS "${VELK_NGHTTP2_SOURCE}/lib/includes/nghttp2/nghttp2.h")
  message(STATUS "velk: obtaining nghttp2 through scripts/nghttp2.sh")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/nghttp2.sh"
    OUTPUT_VARIABLE _velk_nghttp2_out
    RESULT_VARIABLE _velk_nghttp2_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _velk_nghttp2_rc EQUAL 0)
    message(FATAL_ERROR "velk: scripts/nghttp2.sh failed (exit ${_velk_nghttp2_rc}); its messages above say which step")
  endif()
  string(REGEX REPLACE ".*\n" "" _velk_nghttp2_tree "${_velk_nghttp2_out}")
  set(VELK_NGHTTP2_SOURCE "${_velk_nghttp2_tree}" CACHE PATH "nghttp2 source tree (with lib/)" FORCE)
endif()
message(STATUS "velk: nghttp2 at ${VELK_NGHTTP2_SOURCE}")

set(_velk_nghttp2_lib "${VELK_NGHTTP2_SOURCE}/lib")
set(_velk_nghttp2_version 1.52.0)
set(_velk_nghttp2_version_num 0x013400)
# The header configure would write.
set(_velk_nghttp2_gen "${CMAKE_BINARY_DIR}/nghttp2-include")
file(READ "${_velk_nghttp2_lib}/includes/nghttp2/nghttp2ver.h.in" _velk_nghttp2_ver)
string(REPLACE "@PACKAGE_VERSION@" "${_velk_nghttp2_version}" _velk_nghttp2_ver "${_velk_nghttp2_ver}")
string(REPLACE "@PACKAGE_VERSION_NUM@" "${_velk_nghttp2_version_num}" _velk_nghttp2_ver "${_velk_nghttp2_ver}")
file(CONFIGURE OUTPUT "${_velk_nghttp2_gen}/nghttp2/nghttp2ver.h" CONTENT "${_velk_nghttp2_ver}")

set(_velk_nghttp2_sources)
foreach(name buf callbacks debug extpri frame hd hd_huffman hd_huffman_data helper http map mem npn option
             outbound_item pq priority_spec queue ratelim rcbuf session stream submit time version)
  list(APPEND _velk_nghttp2_sources "${_velk_nghttp2_lib}/nghttp2_${name}.c")
endforeach()
add_library(velk_nghttp2 STATIC ${_velk_nghttp2_sources})
set_target_properties(velk_nghttp2 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_include_directories(velk_nghttp2 SYSTEM PUBLIC "${_velk_nghttp2_lib}/includes" "${_velk_nghttp2_gen}")
# NGHTTP2_STATICLIB: no visibility("default") on its API either.
target_compile_definitions(velk_nghttp2 PUBLIC NGHTTP2_STATICLIB
                           PRIVATE HAVE_TIME_H HAVE_CLOCK_GETTIME HAVE_ARPA_INET_H HAVE_NETINET_IN_H)
target_compile_options(velk_nghttp2 PRIVATE -w)

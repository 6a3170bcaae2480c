# Writes OUTPUT with the version of the git commit at SOURCE_DIR; outside git a clearly fake one.
set(version "00000000000000-0000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                  ${GIT} -C ${SOURCE_DIR} log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S
                  OUTPUT_VARIABLE stamp RESULT_VARIABLE stamp_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE hash RESULT_VARIABLE hash_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(stamp_rc EQUAL 0 AND hash_rc EQUAL 0 AND stamp MATCHES "^[0-9]+$" AND hash MATCHES "^[0-9a-f]+$")
    string(LENGTH "${stamp}" stamp_len)
    if(stamp_len EQUAL 14)
      string(SUBSTRING "${hash}" 0 7 hash)
      set(version "${stamp}-${hash}")
    endif()
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/generated_text.cmake)
tamlo_write_if_changed(${OUTPUT} "// Generated at build time.\n#include \"agent/cmd/tamlo-connect/version.h\"\nnamespace tamlo { const char* const kVersion = \"${version}\"; }\n")

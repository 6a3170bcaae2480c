# The version text "YYYYMMDDhhmmss-abcdef0" is the commit time (UTC) and abbreviated hash of the
# checked-out commit, regenerated on every build so that a new commit never keeps an old version.
set(TAMLO_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version.cpp)
add_custom_target(tamlo_version_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${TAMLO_VERSION_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${TAMLO_VERSION_CPP}
  COMMENT "Stamping the version"
  VERBATIM)
add_library(tamlo_version STATIC ${TAMLO_VERSION_CPP})
add_dependencies(tamlo_version tamlo_version_stamp)
target_include_directories(tamlo_version PUBLIC ${CMAKE_SOURCE_DIR})

include(GoogleTest)

# tamlo_add_test(NAME SOURCES... LIBS...): one GoogleTest executable whose cases CTest runs one by one.
function(tamlo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tamlo_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "TAMLO_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()

# tamlo_test_pch(TARGET): GoogleTest and boost::json::value compiled once for the test program
# rather than in each of its files. Worth it only for programs of many files that use both: the
# precompiled header costs about as much to build as it saves in five files, and loading it costs
# something in every file. It holds only system headers, so its text names no folder of this clone
# and ccache still serves a fresh clone in another folder; ccache caches compilations with a
# precompiled header only with this sloppiness, given to these compilations alone.
function(tamlo_test_pch target)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <boost/json/value.hpp>)
  if(TAMLO_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "/usr/bin/env;CCACHE_BASEDIR=${PROJECT_SOURCE_DIR};CCACHE_NOHASHDIR=1;CCACHE_SLOPPINESS=pch_defines,time_macros;${TAMLO_CCACHE}")
    # Lets ccache see the precompiled header when it falls back to preprocessing.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  endif()
endfunction()

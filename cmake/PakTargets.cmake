# The project's target helpers: every library under src/ comes from pak_library, every GoogleTest
# program from pak_test.

# pak_library(<target> DIR <dir> [SUBDIRS <name>...] [EXCLUDE <file>...] [DEPS ...]): a static
# library from every .cpp directly in <dir> and in its listed subfolders, less the EXCLUDE'd file
# names (a program's main). Sources are globbed so that adding a file needs no edit of a shared
# list.
function(pak_library target)
  cmake_parse_arguments(ARG "" "DIR" "SUBDIRS;EXCLUDE;DEPS" ${ARGN})
  set(patterns "${ARG_DIR}/*.cpp")
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND patterns "${ARG_DIR}/${sub}/*.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  foreach(name ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${ARG_DIR}/${name}")
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "pak_library(${target}): no sources in ${ARG_DIR}")
  endif()
  add_library(${target} STATIC ${sources})
  # The libraries also warn on implicit conversions that may change a value or its sign (a size
  # into a narrower field, a char used as an index). Tests and benchmarks, full of literals
  # compared with sizes, keep the common set.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wconversion -Wsign-conversion>)
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# Every test gets a CTest timeout: a hang fails its test instead of blocking the suite. The
# values are generous (a loaded two-core machine runs the suite in parallel); the sanitizer build
# runs about three times slower. The process runner of tests/support ends a hung child before
# the test's own timeout, so that the failure names the command (PAK_PROCESS_LIMIT_SECONDS).
set(PAK_TEST_TIMEOUT 300 CACHE STRING "CTest timeout of a test, in seconds (sanitizer builds: x3)")
if(PAK_SANITIZE)
  math(EXPR PAK_TEST_TIMEOUT_SCALED "${PAK_TEST_TIMEOUT} * 3")
else()
  set(PAK_TEST_TIMEOUT_SCALED ${PAK_TEST_TIMEOUT})
endif()
math(EXPR PAK_PROCESS_LIMIT_SECONDS "${PAK_TEST_TIMEOUT_SCALED} * 4 / 5")

# pak_test(<target> DIR <dir> [TIMEOUT <seconds>] [DEPS ...]): one GoogleTest executable from every
# .cpp in <dir>, each test case a CTest test with a timeout (PAK_TEST_TIMEOUT unless given).
function(pak_test target)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "pak_test(${target}): no sources in ${ARG_DIR}")
  endif()
  set(timeout ${PAK_TEST_TIMEOUT_SCALED})
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
    if(PAK_SANITIZE)
      math(EXPR timeout "${ARG_TIMEOUT} * 3")
    endif()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} pak_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    PAK_BINARY_DIR="${CMAKE_BINARY_DIR}" PAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PAK_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${timeout})
endfunction()

# pak_check_test_timeouts(): a test that lists every CTest test of this build (those pak_test
# discovers included) and fails when one has no TIMEOUT, so that a test added by hand cannot miss it.
# The program check_test_timeouts is built with the tests (tests/support).
function(pak_check_test_timeouts)
  add_test(NAME ctest_timeouts
    COMMAND check_test_timeouts ${CMAKE_CTEST_COMMAND} ${CMAKE_BINARY_DIR})
  set_tests_properties(ctest_timeouts PROPERTIES TIMEOUT 120)
endfunction()

# pak_library(<target> DIR <dir> [DEPS ...]): a static library from every .cpp directly in <dir>.
# Sources are globbed so that adding a file needs no edit of a shared list.
function(pak_library target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "pak_library(${target}): no sources in ${ARG_DIR}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# pak_test(<target> DIR <dir> [DEPS ...]): one GoogleTest executable from every .cpp in <dir>.
function(pak_test target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "pak_test(${target}): no sources in ${ARG_DIR}")
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} pak_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    PAK_BINARY_DIR="${CMAKE_BINARY_DIR}" PAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "PAK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

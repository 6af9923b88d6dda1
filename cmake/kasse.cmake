# kasse_library(NAME [LIBS ...]): one library of all *.cpp files in the current folder that are not
# tests, and one test program of all *_test.cpp files there, registered with CTest.
# The folder's headers are reached as "folder/name.h" from the source root.
function(kasse_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(tests)
    add_executable(${name}_test ${tests})
    # The tests' own code is glue around the code under test: unoptimised and without debug information it
    # compiles in about half the time, and the libraries it drives keep the build's optimisation and
    # debug information (a sanitizer's report still names the test's functions).
    target_compile_options(${name}_test PRIVATE -O0 -g0)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "KASSE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

# Helpers shared by every component.
include(GoogleTest)

set(FENWIX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# fenwix_library(NAME SOURCES ... DEPS ...): a component library with its
# public headers in include/ beside it; our own warnings are errors.
function(fenwix_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_compile_options(${name} PRIVATE ${FENWIX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# fenwix_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with
# ctest, one ctest entry per test case.
function(fenwix_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FENWIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# fenwix_tool(NAME SOURCES ... DEPS ...): a small program that Python tests
# drive (found in ${FENWIX_BUILD_DIR}/bin).
function(fenwix_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FENWIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

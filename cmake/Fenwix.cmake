# Helpers shared by every component.
include(GoogleTest)

set(FENWIX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
set(FENWIX_TEST_OPT -O1 -Wno-maybe-uninitialized CACHE STRING "optimisation of GoogleTest sources")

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
  # Test code does little work itself (the libraries under test keep their
  # optimisation); -O1 compiles it about a third faster. g++ 12 reports
  # uninitialised std::variant members of std::expected at -O1 that are not.
  target_compile_options(${name} PRIVATE ${FENWIX_WARNINGS} ${FENWIX_TEST_OPT})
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

# fenwix_component(NAME DEPS ... [PRIVATE_DEPS ...]): the usual component
# layout. Every src/**/*.cpp goes into the library NAME; every
# tests/*_test.cpp becomes its own GoogleTest binary NAME_<file>, so a test
# file being written never breaks another's build; every tests/*_fuzz.cpp
# becomes a fuzz target (see fenwix_fuzz); every tools/*.cpp a tool program.
function(fenwix_component name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  fenwix_library(${name} SOURCES ${_srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    fenwix_test(${name}_${_n} SOURCES ${_t} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_fuzz.cpp)
  foreach(_f ${_fuzz})
    get_filename_component(_n ${_f} NAME_WE)
    fenwix_fuzz(${_n} SOURCES ${_f} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
  file(GLOB _tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
  foreach(_f ${_tools})
    get_filename_component(_n ${_f} NAME_WE)
    fenwix_tool(${_n} SOURCES ${_f} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
endfunction()

# fenwix_fuzz(NAME SOURCES ... DEPS ...): a fuzz target defining
# LLVMFuzzerTestOneInput, linked with our own small mutation driver so it
# runs under g++ and the sanitizer build alike. ctest runs it for a few
# seconds (FENWIX_FUZZ_SECONDS, default 3); run it by hand for longer:
#   build-asan/bin/NAME --seconds 300 [seed files...]
set(FENWIX_FUZZ_SECONDS 3 CACHE STRING "seconds each fuzz target runs under ctest")
function(fenwix_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/common/fuzz/driver.cpp)
  target_compile_options(${name} PRIVATE ${FENWIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_test(NAME fuzz.${name} COMMAND ${name} --seconds ${FENWIX_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300)
endfunction()

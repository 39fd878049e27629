# Finds every native dependency. Arrow and Parquet come from the pinned
# pyarrow wheel in the project's virtual environment; the rest from Debian.

find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python3_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 PYARROW_INCLUDE_DIR)
list(GET _pa_lines 1 PYARROW_LIB_DIR)
list(GET _pa_lines 2 PYARROW_VERSION)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${PYARROW_VERSION}")
math(EXPR PYARROW_SO_VERSION "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
message(STATUS "pyarrow ${PYARROW_VERSION}: ${PYARROW_LIB_DIR}")

# The wheel's libraries carry their ABI in their symbols: libstdc++'s new
# string ABI mangles as B5cxx11. Compile to match, or nothing links.
find_program(NM_PROGRAM nm REQUIRED)
execute_process(COMMAND ${NM_PROGRAM} -D --defined-only ${PYARROW_LIB_DIR}/libarrow.so.${PYARROW_SO_VERSION}
  OUTPUT_VARIABLE _arrow_syms RESULT_VARIABLE _nm_rc)
if(NOT _nm_rc EQUAL 0)
  message(FATAL_ERROR "cannot read symbols of libarrow.so.${PYARROW_SO_VERSION}")
endif()
string(FIND "${_arrow_syms}" "Status8ToStringB5cxx11Ev" _cxx11)
if(_cxx11 EQUAL -1)
  set(FENWIX_GLIBCXX_ABI 0)
else()
  set(FENWIX_GLIBCXX_ABI 1)
endif()
message(STATUS "pyarrow C++ ABI: _GLIBCXX_USE_CXX11_ABI=${FENWIX_GLIBCXX_ABI}")
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${FENWIX_GLIBCXX_ABI})

foreach(_lib arrow arrow_compute parquet)
  set(_path ${PYARROW_LIB_DIR}/lib${_lib}.so.${PYARROW_SO_VERSION})
  if(NOT EXISTS ${_path})
    message(FATAL_ERROR "missing ${_path}")
  endif()
  add_library(PyArrow::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(PyArrow::${_lib} PROPERTIES
    IMPORTED_LOCATION ${_path}
    IMPORTED_NO_SONAME FALSE
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PYARROW_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${PYARROW_INCLUDE_DIR})
endforeach()
set_property(TARGET PyArrow::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES PyArrow::arrow)
set_property(TARGET PyArrow::arrow_compute APPEND PROPERTY INTERFACE_LINK_LIBRARIES PyArrow::arrow)
# Test binaries find the wheel's libraries where they are installed.
list(APPEND CMAKE_BUILD_RPATH ${PYARROW_LIB_DIR})

find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(roaring CONFIG QUIET)
if(NOT TARGET roaring::roaring)
  find_library(ROARING_LIB roaring REQUIRED)
  add_library(roaring::roaring UNKNOWN IMPORTED GLOBAL)
  set_target_properties(roaring::roaring PROPERTIES IMPORTED_LOCATION ${ROARING_LIB})
endif()
find_library(STEMMER_LIB stemmer REQUIRED)
add_library(Stemmer::stemmer UNKNOWN IMPORTED GLOBAL)
set_target_properties(Stemmer::stemmer PROPERTIES IMPORTED_LOCATION ${STEMMER_LIB})
# Unicode data (letter and number properties, full lower-case mapping) for
# every tokenizer: one source for the table layer and the engine.
find_package(ICU REQUIRED COMPONENTS uc)

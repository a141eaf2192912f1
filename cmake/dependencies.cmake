# Third-party libraries. Arrow and Parquet come from the installed pyarrow
# wheel; everything else from system packages.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.__version__); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out
  RESULT_VARIABLE _pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build zorbel (pip install pyarrow)")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 ZORBEL_PYARROW_VERSION)
list(GET _pa_lines 1 ZORBEL_PYARROW_INCLUDE)
list(GET _pa_lines 2 ZORBEL_PYARROW_LIBDIR)
set(ZORBEL_PYARROW_REQUIRED "26.0.1")
if(NOT ZORBEL_PYARROW_VERSION STREQUAL ZORBEL_PYARROW_REQUIRED)
  message(FATAL_ERROR "zorbel builds against pyarrow ${ZORBEL_PYARROW_REQUIRED}, found ${ZORBEL_PYARROW_VERSION}")
endif()
message(STATUS "pyarrow ${ZORBEL_PYARROW_VERSION}: ${ZORBEL_PYARROW_LIBDIR}")

find_library(ZORBEL_ARROW_LIB NAMES arrow PATHS ${ZORBEL_PYARROW_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(ZORBEL_PARQUET_LIB NAMES parquet PATHS ${ZORBEL_PYARROW_LIBDIR} NO_DEFAULT_PATH REQUIRED)

find_library(ZORBEL_ZSTD_LIB NAMES zstd REQUIRED)
find_library(ZORBEL_XXHASH_LIB NAMES xxhash REQUIRED)
find_package(ZLIB REQUIRED)
# Markdown notes: YAML front matter, the CommonMark event parser, and the
# regular-expression engine for wikilinks and tags.
find_path(ZORBEL_YAML_INCLUDE NAMES yaml.h REQUIRED)
find_library(ZORBEL_YAML_LIB NAMES yaml REQUIRED)
find_path(ZORBEL_MD4C_INCLUDE NAMES md4c.h REQUIRED)
find_library(ZORBEL_MD4C_LIB NAMES md4c REQUIRED)
find_path(ZORBEL_RE2_INCLUDE NAMES re2/re2.h REQUIRED)
find_library(ZORBEL_RE2_LIB NAMES re2 REQUIRED)
find_package(Threads REQUIRED)
# The cloud object stores: HTTP over libcurl, signing over OpenSSL.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

add_library(zorbel_deps INTERFACE)
add_library(zorbel::deps ALIAS zorbel_deps)
target_include_directories(zorbel_deps SYSTEM INTERFACE ${ZORBEL_PYARROW_INCLUDE}
  ${ZORBEL_YAML_INCLUDE} ${ZORBEL_MD4C_INCLUDE} ${ZORBEL_RE2_INCLUDE})
# The system's OpenSSL comes first. The pyarrow wheel's libparquet exports
# the symbols of an OpenSSL copy of its own; listed after libcrypto, it can
# no longer capture the lookups of libcrypto, libssl, libcurl or our own
# signing code, which all bind to the system's libcrypto.
target_link_libraries(zorbel_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  ${ZORBEL_PARQUET_LIB} ${ZORBEL_ARROW_LIB}
  ${ZORBEL_ZSTD_LIB} ${ZORBEL_XXHASH_LIB} ZLIB::ZLIB
  ${ZORBEL_YAML_LIB} ${ZORBEL_MD4C_LIB} ${ZORBEL_RE2_LIB} Threads::Threads)
# Test and tool binaries find the Arrow libraries where pyarrow keeps them.
set(CMAKE_BUILD_RPATH ${ZORBEL_PYARROW_LIBDIR})

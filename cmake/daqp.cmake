# DAQP, the dense QP solver behind every IK step. Its C sources come from the
# source distribution of the PyPI package `daqp`, fetched (and checked by hash)
# by scripts/fetch_daqp.sh, and are compiled here into a private static library.
set(YARVEL_DAQP_VERSION 0.11.0)
set(YARVEL_DAQP_SOURCE_DIR "${PROJECT_SOURCE_DIR}/.deps/daqp-${YARVEL_DAQP_VERSION}"
    CACHE PATH "Unpacked daqp source distribution")

if(NOT EXISTS "${YARVEL_DAQP_SOURCE_DIR}/csrc/src/daqp.c")
  message(STATUS "Fetching DAQP ${YARVEL_DAQP_VERSION} sources")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch_daqp.sh" "${YARVEL_DAQP_SOURCE_DIR}"
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the DAQP sources (scripts/fetch_daqp.sh)")
  endif()
endif()

# DaQPSolver keeps one DAQP workspace across solves and relies on what this
# version's updates reset in it (src/ik/sqp/daqp_solver.cpp), so the sources must
# be exactly the pinned release: the version here, in the fetch script (whose
# hash check vouches for the archive) and in the sources' metadata must agree.
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/fetch_daqp.sh" fetch_pin REGEX "^DAQP_VERSION=")
string(REGEX REPLACE "^DAQP_VERSION=" "" fetch_pin "${fetch_pin}")
if(NOT fetch_pin STREQUAL YARVEL_DAQP_VERSION)
  message(FATAL_ERROR "DAQP pin mismatch: cmake/daqp.cmake pins ${YARVEL_DAQP_VERSION}, "
                      "scripts/fetch_daqp.sh pins '${fetch_pin}'")
endif()
set(daqp_found_version "unknown (no PKG-INFO)")
if(EXISTS "${YARVEL_DAQP_SOURCE_DIR}/PKG-INFO")
  file(STRINGS "${YARVEL_DAQP_SOURCE_DIR}/PKG-INFO" daqp_found_version REGEX "^Version: "
       LIMIT_COUNT 1)
  string(REGEX REPLACE "^Version: *" "" daqp_found_version "${daqp_found_version}")
endif()
if(NOT daqp_found_version STREQUAL YARVEL_DAQP_VERSION)
  message(FATAL_ERROR
    "The DAQP sources in ${YARVEL_DAQP_SOURCE_DIR} are version ${daqp_found_version}, but "
    "yarvel is pinned to DAQP ${YARVEL_DAQP_VERSION}: its QP wrapper relies on that version's "
    "internals. Remove that directory so that scripts/fetch_daqp.sh fetches the pinned "
    "release, or set YARVEL_DAQP_SOURCE_DIR to DAQP ${YARVEL_DAQP_VERSION} sources.")
endif()

# The same files the package's own build compiles.
set(YARVEL_DAQP_FILES api avi auxiliary bnb daqp daqp_prox eq_elim factorization hierarchical
    presolve utils)
set(YARVEL_DAQP_C_SOURCES)
foreach(file ${YARVEL_DAQP_FILES})
  list(APPEND YARVEL_DAQP_C_SOURCES "${YARVEL_DAQP_SOURCE_DIR}/csrc/src/${file}.c")
endforeach()

add_library(yarvel_daqp STATIC ${YARVEL_DAQP_C_SOURCES})
set_target_properties(yarvel_daqp PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
# Upstream's flags. The headers have generic names (api.h, types.h), so the
# include directory stays private to this target and the one wrapper that uses it.
target_compile_options(yarvel_daqp PRIVATE -O3 -fassociative-math -fno-signed-zeros
                       -fno-trapping-math -w)
target_compile_definitions(yarvel_daqp PRIVATE PROFILING)
target_include_directories(yarvel_daqp PRIVATE "${YARVEL_DAQP_SOURCE_DIR}/csrc/include")
target_link_libraries(yarvel_daqp PRIVATE m)
set(YARVEL_DAQP_INCLUDE_DIR "${YARVEL_DAQP_SOURCE_DIR}/csrc/include")

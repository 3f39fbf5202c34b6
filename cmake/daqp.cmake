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

# The collision component, yarvel::collision (src/collision/): built when coal
# is found, and never a dependency of the core library. coal's CMake package is
# looked for where CMake looks for packages, then in the PyPI wheel `libcoal`
# of the build's Python environment (its site-packages/cmeel.prefix, which also
# holds the Boost, assimp and qhull coal needs): scripts/setup.sh installs it
# into .venv.
set(YARVEL_HAVE_COLLISION OFF)
if(NOT YARVEL_BUILD_COLLISION)
  return()
endif()

# coal's package finds its Boost through CMake's FindBoost module.
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 OLD)
endif()
find_package(coal CONFIG QUIET)
if(NOT coal_FOUND)
  set(collision_python "${Python_EXECUTABLE}")
  if(NOT collision_python AND EXISTS "${PROJECT_SOURCE_DIR}/.venv/bin/python")
    set(collision_python "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  endif()
  if(collision_python)
    execute_process(
      COMMAND "${collision_python}" -c
              "import os, sysconfig; print(os.path.join(sysconfig.get_paths()['purelib'], 'cmeel.prefix'))"
      OUTPUT_VARIABLE YARVEL_CMEEL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(YARVEL_CMEEL_PREFIX AND IS_DIRECTORY "${YARVEL_CMEEL_PREFIX}/lib/cmake/coal")
    # coal's package finds Boost through the prefix path.
    list(APPEND CMAKE_PREFIX_PATH "${YARVEL_CMEEL_PREFIX}")
    find_package(coal CONFIG QUIET PATHS "${YARVEL_CMEEL_PREFIX}" NO_DEFAULT_PATH)
  endif()
endif()
if(NOT coal_FOUND)
  message(STATUS "yarvel: coal not found; the collision component is not built "
                 "(pip install libcoal into the build's Python environment, or set coal_DIR)")
  return()
endif()
set(YARVEL_HAVE_COLLISION ON)
# The prefix coal was found in (lib/cmake/coal below it), where its Boost is too:
# the installed package files look there first.
get_filename_component(YARVEL_COAL_PREFIX "${coal_DIR}/../../.." ABSOLUTE)
message(STATUS "yarvel: collision component with coal ${coal_VERSION} from ${coal_DIR}")

file(GLOB YARVEL_COLLISION_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/collision/*.cpp)
add_library(yarvel_collision SHARED ${YARVEL_COLLISION_SOURCES})
add_library(yarvel::collision ALIAS yarvel_collision)
target_include_directories(yarvel_collision PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(yarvel_collision PUBLIC yarvel::yarvel
                      PRIVATE coal::coal pugixml::pugixml yarvel_warnings)
# coal's headers are most of each source's compile time.
target_precompile_headers(yarvel_collision PRIVATE ${YARVEL_PCH_HEADERS} <coal/collision.h>
                          <coal/distance.h>)
set_target_properties(yarvel_collision PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME collision)

install(TARGETS yarvel_collision EXPORT yarvelCollisionTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT yarvelCollisionTargets NAMESPACE yarvel:: FILE yarvelCollisionTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/yarvel COMPONENT development)

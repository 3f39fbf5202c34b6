#!/usr/bin/env bash
# Configures and builds the C++ tree in build/ (Release): the library, tests,
# benchmarks, examples and, when .venv has nanobind, the _yarvel module, all in
# one tree (the test command installs the Python package from it). Extra
# arguments are passed to `cmake --build` (for instance --target NAME).
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
options=(-DCMAKE_BUILD_TYPE=Release -DYARVEL_WERROR=$werror)
if .venv/bin/python -c 'import nanobind' 2>/dev/null; then
  options+=(-DYARVEL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python")
fi
# A new tree uses Ninja, which schedules every target's compilations together
# (Make finishes one target before it starts the next, leaving a core idle); an
# existing tree keeps the generator it was configured with.
generator=()
if [ ! -f build/CMakeCache.txt ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# Configure again when the options changed, or when a CMake file is newer than
# the last configure: CMake reruns itself on such a change only while building
# a target it already knows, and the change may be the one that adds the target.
stamp=build/.yarvel-options
cmake_changed() {
  [ -n "$(find . -path ./build -prune -o -path ./.venv -prune -o -path ./.deps -prune -o \
    \( -name CMakeLists.txt -o -name '*.cmake' \) -newer "$stamp" -print -quit)" ]
}
if [ ! -f build/CMakeCache.txt ] || [ "$(cat "$stamp" 2>/dev/null)" != "${options[*]}" ] ||
  cmake_changed; then
  cmake -S . -B build "${generator[@]}" "${options[@]}" >/dev/null
  echo "${options[*]}" > "$stamp"
fi
cmake --build build --parallel "$(nproc)" "$@"

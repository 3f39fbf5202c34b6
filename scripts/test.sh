#!/usr/bin/env bash
# Every test: set up, build, run the C++ suite, check that an installed yarvel
# can be consumed with find_package, then install the Python package into .venv
# from the same build tree and run the Python suite against it. Only what the
# tests use is built: benchmarks and examples are left to `bash scripts/build.sh`
# (CI runs that too).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/steps.sh

step "setup"
bash scripts/setup.sh

step "format check"
bash scripts/format.sh --check

step "build"
bash scripts/build.sh --target yarvel_tests _yarvel_stub

step "C++ tests"
# The few large-input tests (label `slow`) take most of the suite's time; CI
# runs them (.ci/run), and `ctest --test-dir build -L slow` runs them here.
ctest --test-dir build --output-on-failure --parallel "$(nproc)" -LE slow

step "packaging: find_package(yarvel) from an installed tree"
rm -rf build/install build/consumer
# What a C++ user installs: the library and its headers and CMake files.
for component in runtime development; do
  cmake --install build --prefix build/install --component $component >/dev/null
done
cmake -S tests/packaging -B build/consumer -DCMAKE_PREFIX_PATH="$PWD/build/install" >/dev/null
cmake --build build/consumer >/dev/null
LD_LIBRARY_PATH="$PWD/build/install/lib" build/consumer/consumer

step "Python package"
# pip builds the wheel in build/, the tree built above, so nothing is compiled a
# second time; the options repeat the ones build.sh configured with, the
# generator is the one that tree already uses, and only the module (with its
# stubs) is built.
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
CMAKE_GENERATOR=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' build/CMakeCache.txt) \
  .venv/bin/python -m pip install --quiet --no-build-isolation \
  -Cbuild-dir=build -Cbuild.targets=_yarvel_stub -Ccmake.define.YARVEL_WERROR=$werror \
  -Ccmake.define.YARVEL_BUILD_TESTS=ON -Ccmake.define.YARVEL_BUILD_BENCHMARKS=ON \
  -Ccmake.define.YARVEL_BUILD_EXAMPLES=ON .

step "Python tests"
# The tests that start a Ray cluster (marker `ray`) and those that take seconds each
# (marker `slow`: the type checkers' runs, ...) are left to .ci/run.
(cd tests/python && ../../.venv/bin/python -m pytest -q -m "not ray and not slow")
step ""

#!/usr/bin/env bash
# Every test: set up, build, run the C++ suite, check that an installed yarvel
# can be consumed with find_package, then build and install the Python package
# into .venv and run the Python suite against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

echo "== C++ tests"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

echo "== packaging: find_package(yarvel) from an installed tree"
rm -rf build/install build/consumer
cmake --install build --prefix build/install >/dev/null
cmake -S tests/packaging -B build/consumer -DCMAKE_PREFIX_PATH="$PWD/build/install" >/dev/null
cmake --build build/consumer >/dev/null
LD_LIBRARY_PATH="$PWD/build/install/lib" build/consumer/consumer

echo "== Python package"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
.venv/bin/python -m pip install --quiet --no-build-isolation -Ccmake.define.YARVEL_WERROR=$werror .
echo "== Python tests"
(cd tests/python && ../../.venv/bin/python -m pytest -q)

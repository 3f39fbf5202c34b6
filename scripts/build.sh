#!/usr/bin/env bash
# Configures and builds the C++ tree in build/ (Release). Extra arguments are
# passed to `cmake --build` (for instance --target NAME).
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
if [ ! -f build/CMakeCache.txt ] || [ "$(grep -c "YARVEL_WERROR:BOOL=$werror" build/CMakeCache.txt)" = 0 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DYARVEL_WERROR=$werror >/dev/null
fi
cmake --build build --parallel "$(nproc)" "$@"

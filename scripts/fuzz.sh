#!/usr/bin/env bash
# Builds the fuzz target of the URDF and MJCF readers with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, then fuzzes for SECONDS
# (default 60). Any crash, hang, sanitizer report or undocumented exception
# fails the run and leaves the input in build-fuzz/artifacts/.
#   bash scripts/fuzz.sh [SECONDS] [extra libFuzzer options]
# Reproduce a finding: build-fuzz/fuzz/urdf_fuzzer FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift

bash scripts/setup.sh --fuzz
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DYARVEL_BUILD_FUZZERS=ON -DYARVEL_SANITIZE=address,undefined \
    -DYARVEL_BUILD_TESTS=OFF -DYARVEL_BUILD_BENCHMARKS=OFF -DYARVEL_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build build-fuzz --parallel "$(nproc)" --target urdf_fuzzer

# New inputs go to build-fuzz/corpus; the seeds in fuzz/corpus stay as written.
mkdir -p build-fuzz/corpus build-fuzz/artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
build-fuzz/fuzz/urdf_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=16384 -dict=fuzz/urdf.dict -artifact_prefix=build-fuzz/artifacts/ \
  -print_final_stats=1 "$@" build-fuzz/corpus fuzz/corpus

#!/usr/bin/env bash
# The checks CI runs after the test command, each in a build tree of its own:
#   tidy  clang-tidy over the library's sources (scripts/tidy.sh);
#   asan  the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan  the multi-threaded tests (CTest label `threads`) under ThreadSanitizer;
#   fuzz  a short libFuzzer run on the URDF reader (scripts/fuzz.sh).
# Every sanitizer stops the program at its first report, so any report fails
# the run. Each step prints a header and how long it took.
#   bash scripts/ci_checks.sh [CHECK...]    (default: all of them, in this order)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Test programs the ThreadSanitizer run builds, those that exist in this tree.
threaded_tests=()
for name in concurrency_test robust_ik_solver_test; do
  [ -f "tests/cpp/$name.cpp" ] && threaded_tests+=("$name")
done

# Configures (once) a tree of C++ tests built with the given sanitizers: -O1
# with line tables only, which builds much faster than -O2 -g and still gives
# the reports exact source lines.
configure_sanitized() {  # DIR SANITIZERS
  [ -f "$1/CMakeCache.txt" ] && return 0
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARVEL_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DYARVEL_BUILD_BENCHMARKS=OFF -DYARVEL_BUILD_EXAMPLES=OFF >/dev/null
}

run_tidy() {
  bash scripts/tidy.sh
}

run_asan() {
  configure_sanitized build-asan address,undefined
  cmake --build build-asan --parallel "$jobs"
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1 \
    LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs"
}

run_tsan() {
  configure_sanitized build-tsan thread
  cmake --build build-tsan --parallel "$jobs" --target "${threaded_tests[@]}"
  # Without address-space randomisation: GCC's ThreadSanitizer runtime cannot
  # map its shadow memory under the kernel's widest randomisation.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -L threads \
    --no-tests=error
}

run_fuzz() {
  bash scripts/fuzz.sh "${YARVEL_FUZZ_SECONDS:-60}"
}

declare -A titles=(
  [tidy]="clang-tidy on the library's sources (build-tooling/)"
  [asan]="C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
  [tsan]="multi-threaded tests with ThreadSanitizer (build-tsan/)"
  [fuzz]="URDF reader fuzzing, ${YARVEL_FUZZ_SECONDS:-60} s (build-fuzz/)"
)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(tidy asan tsan fuzz)
for check in "${checks[@]}"; do
  [ -n "${titles[$check]:-}" ] || { echo "ci_checks: unknown check '$check'" >&2; exit 2; }
done
for check in "${checks[@]}"; do
  echo "== ${titles[$check]}"
  start=$SECONDS
  "run_$check"
  echo "   ($check: $((SECONDS - start)) s)"
done

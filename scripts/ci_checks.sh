#!/usr/bin/env bash
# The checks CI runs after the test command, each in a build tree of its own:
#   tidy  clang-tidy over the library's sources (scripts/tidy.sh);
#   asan  the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan  the multi-threaded tests (CTest label `threads`) under ThreadSanitizer;
#   fuzz  a short libFuzzer run on the URDF and MJCF readers (scripts/fuzz.sh);
#   pyasan  the Python tests against a _yarvel module built with AddressSanitizer
#           and UndefinedBehaviorSanitizer;
#   pytsan  the Python tests marked `threads` against a _yarvel module built with
#           ThreadSanitizer (nothing is built while no test carries the marker).
# Every sanitizer stops the program at its first report, so any report fails
# the run. Each step prints a header and how long it took.
#   bash scripts/ci_checks.sh [CHECK...]    (default: all of them, in this order)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# Configures (once) a tree of C++ tests built with the given sanitizers: -O1
# with line tables only, which builds much faster than -O2 -g and still gives
# the reports exact source lines. Further arguments go to CMake.
configure_sanitized() {  # DIR SANITIZERS [CMAKE_ARGS...]
  [ -f "$1/CMakeCache.txt" ] && return 0
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARVEL_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DYARVEL_BUILD_BENCHMARKS=OFF -DYARVEL_BUILD_EXAMPLES=OFF "${@:3}" >/dev/null
}

# Runs .venv's Python in tests/python with DIR/site first on the module path and
# the sanitizer runtime RUNTIME (as GCC names it) loaded before anything else,
# as a module built with a sanitizer needs when the interpreter is not. The C++
# runtime is loaded with it: the sanitizer looks up the real exception-throwing
# function once, at start-up, and C++ extensions (matplotlib's) throw. The
# ThreadSanitizer runtime also needs the address-space randomisation off (see
# run_tsan). Reports go to files, as pytest's output capture would swallow
# them with the process; they are printed when the run fails.
sanitized_python() {  # DIR RUNTIME PYTHON_ARGS...
  local site=$PWD/$1/site reports=$PWD/$1/reports runtime
  runtime=$(g++ -print-file-name="$2")
  [ -f "$runtime" ] || { echo "ci_checks: no $2 beside g++" >&2; return 1; }
  local launcher=()
  [ "$2" = libtsan.so ] && launcher=(setarch "$(uname -m)" -R)
  rm -rf "$reports"
  mkdir -p "$reports"
  local log=log_path=$reports/report status=0
  (cd tests/python && "${launcher[@]}" env PYTHONPATH="$site" \
    LD_PRELOAD="$runtime $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$log" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$log" \
    TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}$log" ../../.venv/bin/python "${@:3}") ||
    status=$?
  if [ $status -ne 0 ] && [ -n "$(ls -A "$reports")" ]; then
    echo "ci_checks: sanitizer reports (in $1/reports/):" >&2
    cat "$reports"/* >&2
  fi
  return $status
}

# Builds the _yarvel module with the given sanitizers in DIR and lays out
# DIR/site the way the wheel lays out site-packages: the module, libyarvel.so.1,
# the stubs and the yarvel package with its robots. Nothing is installed into
# .venv, whose yarvel the Python tests would otherwise import.
build_sanitized_module() {  # DIR SANITIZERS RUNTIME
  configure_sanitized "$1" "$2" -DYARVEL_BUILD_TESTS=OFF -DYARVEL_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python"
  cmake --build "$1" --parallel "$jobs" --target _yarvel
  local site=$1/site
  rm -rf "$site"
  mkdir -p "$site/yarvel/robots"
  cp "$1"/python/_yarvel*.so "$1"/libyarvel.so.1 "$site/"
  cp -r python/yarvel/. "$site/yarvel/"
  find "$site" -name __pycache__ -prune -exec rm -rf {} +
  cp robots/*.urdf "$site/yarvel/robots/"
  # The stubs come from importing the module, which takes the sanitizer runtime
  # (the module's own build target for them would import it without).
  mkdir -p "$site/_yarvel-stubs"
  sanitized_python "$1" "$3" -m nanobind.stubgen -q -i "$PWD/$site" -m _yarvel \
    -p "$PWD/python/stub_patterns.txt" -o "$PWD/$site/_yarvel-stubs/__init__.pyi"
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

# The test programs CTest knows in build tree DIR, one a line, with LABEL
# (empty: any): a built program by its tests' command, an unbuilt one by the
# single "NAME_NOT_BUILT" test that stands for it (without labels, so that
# `ctest -L` would pass over it in silence). CTest runs the built programs to
# list their tests, hence setarch as for the run itself.
ctest_programs() {  # DIR [LABEL]
  setarch "$(uname -m)" -R ctest --test-dir "$1" -N ${2:+-L "$2"} --show-only=json-v1 |
    .venv/bin/python -c 'import json, os, sys
for test in json.load(sys.stdin)["tests"]:
    if test["name"].endswith("_NOT_BUILT"):
        print(test["name"][: -len("_NOT_BUILT")])
    elif test.get("command"):
        print(os.path.basename(test["command"][0]))' | sort -u
}

# The programs that carry the label `threads` (tests/cpp/CMakeLists.txt gives
# it to those of YARVEL_THREADED_TESTS, a cache entry) and that this
# configuration makes (collision_ik_test needs coal).
threaded_programs() {  # DIR
  local known
  known=$(ctest_programs "$1")
  sed -n 's/^YARVEL_THREADED_TESTS:INTERNAL=//p' "$1/CMakeCache.txt" | tr ';' '\n' |
    grep -Fxf <(echo "$known") || true
}

# Fails when a program of the list has no test with the label once built.
require_labelled_tests() {  # DIR PROGRAM...
  local labelled name missing=0
  labelled=$(ctest_programs "$1" threads)
  for name in "${@:2}"; do
    if ! grep -qx "$name" <<<"$labelled"; then
      echo "ci_checks: $name is labelled threads but has no labelled test in $1 (not built?)" >&2
      missing=1
    fi
  done
  return $missing
}

run_tsan() {
  configure_sanitized build-tsan thread
  local programs
  mapfile -t programs < <(threaded_programs build-tsan)
  [ ${#programs[@]} -gt 0 ] || { echo "ci_checks: no test program is labelled threads" >&2; return 1; }
  echo "tsan: building ${programs[*]}"
  cmake --build build-tsan --parallel "$jobs" --target "${programs[@]}"
  require_labelled_tests build-tsan "${programs[@]}"
  # Without address-space randomisation: GCC's ThreadSanitizer runtime cannot
  # map its shadow memory under the kernel's widest randomisation.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -L threads \
    --no-tests=error
}

run_fuzz() {
  bash scripts/fuzz.sh "${YARVEL_FUZZ_SECONDS:-60}"
}

# In subshells, so that the sanitizer options stay with their check. CPython
# leaks by design: leak detection is off.
run_pyasan() (
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  build_sanitized_module build-pyasan address,undefined libasan.so
  sanitized_python build-pyasan libasan.so -m pytest -q
)

run_pytsan() (
  # Collecting with .venv's yarvel tells, in a second, whether there is anything
  # to build the module for; only "no tests collected" (status 5) skips.
  status=0
  (cd tests/python && ../../.venv/bin/python -m pytest -q --collect-only -m threads >/dev/null 2>&1) ||
    status=$?
  if [ $status -eq 5 ]; then
    echo "pytsan: no Python test is marked 'threads'; nothing to run"
    return 0
  fi
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  build_sanitized_module build-pytsan thread libtsan.so
  status=0
  sanitized_python build-pytsan libtsan.so -m pytest -q -m threads || status=$?
  if [ $status -eq 5 ]; then
    echo "pytsan: no Python test is marked 'threads'; nothing to run"
    return 0
  fi
  return $status
)

declare -A titles=(
  [tidy]="clang-tidy on the library's sources (build-tooling/)"
  [asan]="C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
  [tsan]="multi-threaded tests with ThreadSanitizer (build-tsan/)"
  [fuzz]="URDF reader fuzzing, ${YARVEL_FUZZ_SECONDS:-60} s (build-fuzz/)"
  [pyasan]="Python tests with AddressSanitizer and UndefinedBehaviorSanitizer (build-pyasan/)"
  [pytsan]="Python tests marked 'threads' with ThreadSanitizer (build-pytsan/)"
)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(tidy asan tsan fuzz pyasan pytsan)
for check in "${checks[@]}"; do
  [ -n "${titles[$check]:-}" ] || { echo "ci_checks: unknown check '$check'" >&2; exit 2; }
done
for check in "${checks[@]}"; do
  echo "== ${titles[$check]}"
  start=$SECONDS
  "run_$check"
  echo "   ($check: $((SECONDS - start)) s)"
done

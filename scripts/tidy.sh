#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy, every finding an error) over the
# library's sources, with the compile commands of the `tooling` CMake preset
# (build-tooling/: no precompiled headers, which clang cannot read from GCC).
# Installs clang-tidy first if needed. Uses every core.
#   bash scripts/tidy.sh [REGEX...]   only the compiled files whose absolute
#                                     path matches (default: every src/**/*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --tidy
# Configured every time: it takes a few seconds, and a source file added since
# the last run would otherwise be missing from compile_commands.json.
cmake --preset tooling >/dev/null

files=("$@")
[ ${#files[@]} -gt 0 ] || files=("^$(pwd -P)/src/.*\.cpp$")
# run-clang-tidy always asks for colours and echoes each command line: in a log,
# keep the diagnostics only. Its status says whether any file had a finding.
run-clang-tidy -p build-tooling -j "$(nproc)" -quiet "${files[@]}" 2>&1 |
  sed -u -e 's/\x1b\[[0-9;]*m//g' -e '/^[0-9]* warnings\? generated\.$/d' \
    -e '/^[^ ]*clang-tidy[^ ]* .*-p=/d'
echo "tidy: no findings"

#!/usr/bin/env bash
# Formats every C++ file of the tree with the pinned clang-format from .venv
# (.clang-format holds the style).
#   bash scripts/format.sh           rewrite the files in place
#   bash scripts/format.sh --check   change nothing; list the files that need
#                                    formatting and fail if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=.venv/bin/clang-format
[ -x "$clang_format" ] || bash scripts/setup.sh

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--check" ]; then
  # One run over every file answers the usual case quickly; only when it fails
  # is each file checked on its own, to name the ones that need formatting.
  if "$clang_format" --dry-run -Werror "${files[@]}" >/dev/null 2>&1; then
    echo "format: all ${#files[@]} files are formatted"
    exit 0
  fi
  unformatted=()
  for file in "${files[@]}"; do
    "$clang_format" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "format: these files need 'bash scripts/format.sh':"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
  fi
  echo "format: all ${#files[@]} files are formatted"
else
  "$clang_format" -i "${files[@]}"
fi

#!/usr/bin/env bash
# Formats every C++ file of the tree with the pinned clang-format from .venv
# (.clang-format holds the style), and every Python file with the pinned ruff,
# which also lints them (pyproject.toml holds its settings).
#   bash scripts/format.sh           rewrite the files in place (and apply ruff's
#                                    safe fixes: import order, newer syntax)
#   bash scripts/format.sh --check   change nothing; list the files that need
#                                    formatting, and what the linter finds, and
#                                    fail if there is any
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=.venv/bin/clang-format
ruff=.venv/bin/ruff
[ -x "$clang_format" ] && [ -x "$ruff" ] || bash scripts/setup.sh
check=false
[ "${1:-}" = "--check" ] && check=true

check_cpp() {
  # One run over every file answers the usual case quickly; only when it fails
  # is each file checked on its own, to name the ones that need formatting.
  if "$clang_format" --dry-run -Werror "$@" >/dev/null 2>&1; then
    echo "format: all $# C++ files are formatted"
    return 0
  fi
  local unformatted=() file
  for file in "$@"; do
    "$clang_format" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "format: these files need 'bash scripts/format.sh':"
    printf '  %s\n' "${unformatted[@]}"
    return 1
  fi
  echo "format: all $# C++ files are formatted"
}

check_python() {
  local status=0
  if ! "$ruff" format --check --output-format concise "$@"; then
    echo "format: the Python files above need 'bash scripts/format.sh'"
    status=1
  fi
  "$ruff" check --quiet --output-format concise "$@" || status=1
  [ $status -eq 0 ] && echo "format: all $# Python files are formatted and pass the linter"
  return $status
}

mapfile -t cpp_files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
mapfile -t python_files < <(git ls-files -- '*.py')
if $check; then
  status=0
  [ ${#cpp_files[@]} -eq 0 ] || check_cpp "${cpp_files[@]}" || status=1
  [ ${#python_files[@]} -eq 0 ] || check_python "${python_files[@]}" || status=1
  exit $status
fi
[ ${#cpp_files[@]} -eq 0 ] || "$clang_format" -i "${cpp_files[@]}"
lint=0
if [ ${#python_files[@]} -gt 0 ]; then
  # The fixes first: sorted imports are then laid out by the formatter. What the
  # linter cannot fix is listed, and fails the script once the files are formatted.
  "$ruff" check --fix --quiet "${python_files[@]}" || lint=1
  "$ruff" format --quiet "${python_files[@]}"
fi
exit $lint

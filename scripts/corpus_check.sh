#!/usr/bin/env bash
# Runs scripts/corpus_check.py (every robot of example-robot-data against Pinocchio)
# in a venv of its own, build/corpus-venv, with the pinned packages of
# scripts/corpus-requirements.txt; the venv is made once and refilled only when that
# file changes. yarvel itself is the one installed in .venv (by scripts/test.sh, or
# the interpreter named by YARVEL_PYTHON): its site directory is put at the end of
# the module path, so the corpus venv's own NumPy comes first.
#   bash scripts/corpus_check.sh [--quick] [--robots NAME...] [other options: --help]
set -euo pipefail
cd "$(dirname "$0")/.."

yarvel_python=${YARVEL_PYTHON:-.venv/bin/python}
venv=build/corpus-venv
requirements=scripts/corpus-requirements.txt
if [ ! -x "$venv/bin/python" ]; then
  echo "corpus_check: creating $venv"
  # The interpreter yarvel's module was built for, so that the venv can import it.
  "$yarvel_python" -m venv "$venv"
fi
stamp=$venv/.requirements.sha256
wanted=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "corpus_check: installing $requirements into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
  echo "$wanted" > "$stamp"
fi

yarvel_site=$("$yarvel_python" -c 'import os, _yarvel; print(os.path.dirname(_yarvel.__file__))')
exec "$venv/bin/python" scripts/corpus_check.py --yarvel-site "$yarvel_site" "$@"

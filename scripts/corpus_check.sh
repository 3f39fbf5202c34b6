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

source scripts/corpus_venv.sh

yarvel_site=$("$yarvel_python" -c 'import os, _yarvel; print(os.path.dirname(_yarvel.__file__))')
exec "$venv/bin/python" scripts/corpus_check.py --yarvel-site "$yarvel_site" "$@"

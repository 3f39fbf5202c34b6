#!/usr/bin/env bash
# Runs scripts/mjcf_corpus_check.py (robosuite's MJCF robots and grippers, and the
# mujoco wheel's test models, against MuJoCo) in a venv of its own, build/mjcf-venv,
# with the pinned packages of scripts/mjcf-requirements.txt. The robosuite wheel
# is only downloaded (no dependencies, never installed) into build/mjcf-models,
# once; its XML and mesh files are read from there. yarvel is the one installed
# in .venv, as for scripts/corpus_check.sh.
#   bash scripts/mjcf_corpus_check.sh [--quick] [--robots NAME...] [other options: --help]
set -euo pipefail
cd "$(dirname "$0")/.."

CORPUS_VENV=build/mjcf-venv CORPUS_REQUIREMENTS=scripts/mjcf-requirements.txt
source scripts/corpus_venv.sh

wheels=build/mjcf-models
if [ ! -f "$wheels/robosuite-1.5.1-py3-none-any.whl" ]; then
  "$venv/bin/python" -m pip download --quiet --disable-pip-version-check --no-deps \
    -d "$wheels" robosuite==1.5.1
fi
yarvel_site=$("$yarvel_python" -c 'import os, _yarvel; print(os.path.dirname(_yarvel.__file__))')
exec "$venv/bin/python" scripts/mjcf_corpus_check.py --wheels "$wheels" \
  --yarvel-site "$yarvel_site" "$@"

#!/usr/bin/env bash
# Runs scripts/collision_check.py (yarvel's collision checker against Pinocchio +
# coal on the panda) in the corpus check's venv (scripts/corpus_venv.sh), with the
# yarvel installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/corpus_venv.sh
yarvel_site=$("$yarvel_python" -c 'import os, _yarvel; print(os.path.dirname(_yarvel.__file__))')
exec "$venv/bin/python" scripts/collision_check.py --yarvel-site "$yarvel_site" "$@"

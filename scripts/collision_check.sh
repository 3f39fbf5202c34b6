#!/usr/bin/env bash
# Runs scripts/collision_check.py (yarvel's collision checker against Pinocchio +
# coal on the panda) in the corpus check's venv, build/corpus-venv (made or
# refreshed by scripts/corpus_check.sh's rules), with the yarvel installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
yarvel_python=${YARVEL_PYTHON:-.venv/bin/python}
venv=build/corpus-venv
requirements=scripts/corpus-requirements.txt
if [ ! -x "$venv/bin/python" ]; then
  "$yarvel_python" -m venv "$venv"
fi
stamp=$venv/.requirements.sha256
wanted=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
  echo "$wanted" > "$stamp"
fi
yarvel_site=$("$yarvel_python" -c 'import os, _yarvel; print(os.path.dirname(_yarvel.__file__))')
exec "$venv/bin/python" scripts/collision_check.py --yarvel-site "$yarvel_site" "$@"

#!/usr/bin/env bash
# Makes build/corpus-venv, the venv of the checks against Pinocchio (the pinned
# packages of scripts/corpus-requirements.txt: Pinocchio, coal, example-robot-data),
# once, and refills it only when that file changes. A script may name another venv
# and requirements file (CORPUS_VENV, CORPUS_REQUIREMENTS) before sourcing this. The interpreter is the one
# yarvel's module was built for (YARVEL_PYTHON, default .venv/bin/python), so that
# the venv can import it. Sourced by the scripts that run in it; sets `venv`.
yarvel_python=${YARVEL_PYTHON:-.venv/bin/python}
venv=${CORPUS_VENV:-build/corpus-venv}
requirements=${CORPUS_REQUIREMENTS:-scripts/corpus-requirements.txt}
if [ ! -x "$venv/bin/python" ]; then
  echo "creating $venv"
  "$yarvel_python" -m venv "$venv"
fi
stamp=$venv/.requirements.sha256
wanted=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "installing $requirements into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements"
  echo "$wanted" > "$stamp"
fi

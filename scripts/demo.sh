#!/usr/bin/env bash
# The main job: set up, install the yarvel package into .venv, and run
# `yarvel demo` on the bundled 7-joint arm. Extra arguments go to `yarvel demo`.
# A second run skips the install when no source file has changed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

stamp=.venv/.yarvel-sources.sha256
sources=$(find CMakeLists.txt pyproject.toml cmake include src python robots -type f \
            -not -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$sources" ] || [ ! -x .venv/bin/yarvel ]; then
  echo "demo: installing the yarvel package into .venv (the first time takes a few minutes)"
  .venv/bin/python -m pip install --quiet --no-build-isolation .
  echo "$sources" > "$stamp"
fi
exec .venv/bin/yarvel demo "$@"

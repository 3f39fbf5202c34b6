#!/usr/bin/env bash
# The main job: set up, build, and run the demo on a bundled example robot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target yarvel_demo
exec build/yarvel_demo "$@"

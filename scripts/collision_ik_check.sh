#!/usr/bin/env bash
# Runs benchmarks/collision_ik_bench's real-model benchmarks (the panda and the
# UR5 of example-robot-data over a table), then scripts/collision_ik_check.py on
# their solutions in the corpus check's venv (made by scripts/collision_check.sh;
# YARVEL_CORPUS_VENV names another one).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${YARVEL_CORPUS_VENV:-build/corpus-venv}
shares=("$venv"/lib/python*/site-packages/cmeel.prefix/share)
export YARVEL_ROBOT_DATA_SHARE=${shares[0]}
solutions=$(mktemp)
trap 'rm -f "$solutions"' EXIT
build/benchmarks/collision_ik_bench --benchmark_filter=collision_free_real "--targets=${1:-2000}" \
  "--solutions=$solutions"
"$venv/bin/python" scripts/collision_ik_check.py "$solutions"

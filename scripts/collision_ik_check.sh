#!/usr/bin/env bash
# Runs benchmarks/collision_ik_bench's real-model benchmarks (the panda and the
# UR5 of example-robot-data over a table), then scripts/collision_ik_check.py on
# their solutions in the corpus check's venv (made by scripts/collision_check.sh;
# YARVEL_CORPUS_VENV names another one), then scripts/rest_ik_check.py on whole
# robots whose other joints rest off the chain.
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
# Whole robots whose other joints rest off the chain (the panda with its fingers,
# Baxter's two arms): collision-free IK from Python and the command line with no
# extra arguments, at least 99 % of reachable collision-free targets.
.venv/bin/python scripts/rest_ik_check.py "$YARVEL_ROBOT_DATA_SHARE"

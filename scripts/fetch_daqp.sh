#!/usr/bin/env bash
# Fetches the pinned source distribution of the PyPI package `daqp`, checks its
# hash and unpacks it into the directory given as the only argument.
set -euo pipefail

DAQP_VERSION=0.11.0
DAQP_SHA256=2f27baf18d2acca14186498e651b34e0bed455627e777d3fd8ba655e7e40f920
dest=${1:?usage: fetch_daqp.sh DEST_DIR}
[ -f "$dest/csrc/src/daqp.c" ] && exit 0

python=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only daqp itself must come as sources: its build requirements (Cython,
# setuptools), which pip sets up to read the metadata, may come as wheels;
# from sources, Cython alone takes minutes to compile.
"$python" -m pip download --quiet --no-deps --no-binary daqp "daqp==${DAQP_VERSION}" -d "$work" >&2
archive="$work/daqp-${DAQP_VERSION}.tar.gz"
echo "${DAQP_SHA256}  ${archive}" | sha256sum --check --quiet -
mkdir -p "$(dirname "$dest")"
tar -xzf "$archive" -C "$work"
rm -rf "$dest"
mv "$work/daqp-${DAQP_VERSION}" "$dest"
echo "DAQP ${DAQP_VERSION} sources in $dest" >&2

#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html: installs its tools
# (scripts/setup.sh --docs: Sphinx and its extensions into .venv, Doxygen;
# --browser: Chromium), runs every example (their outputs appear on the site),
# reads the C++ headers with Doxygen, builds with Sphinx turning every warning
# into an error (a broken link or reference, a public name missing from the
# reference), runs the docstring examples, then screenshots three pages in
# headless Chromium and checks they are not blank. Needs yarvel installed in
# .venv (bash scripts/test.sh does it) and the C++ examples built
# (bash scripts/build.sh; this script builds them when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

step_prefix="docs: "
source scripts/steps.sh

step "setup"
bash scripts/setup.sh --docs --browser
.venv/bin/python -c 'import yarvel' 2>/dev/null ||
  { echo "docs: yarvel is not installed in .venv: run bash scripts/test.sh first" >&2; exit 1; }

step "examples"
for source in examples/*.cpp; do
  [ -x "build/$(basename "$source" .cpp)" ] ||
    bash scripts/build.sh --target "$(basename "$source" .cpp)"
done
.venv/bin/python docs/run_examples.py --build-dir build

step "doxygen"
rm -rf docs/_generated/doxygen && mkdir -p docs/_generated/doxygen
(cd docs && doxygen Doxyfile)

step "sphinx"
rm -rf docs/_build
.venv/bin/python -m sphinx -W --keep-going -q -b html docs docs/_build/html

step "docstring examples"
(cd docs && ../.venv/bin/python -m pytest -q -p no:cacheprovider --doctest-modules --pyargs yarvel \
  --ignore-glob='*/yarvel/__main__.py')

step "screenshots"
.venv/bin/python docs/screenshot_check.py docs/_build/html docs/_build/screenshots \
  index.html ik.html python-api.html
step ""
echo "docs: the site is in docs/_build/html (open docs/_build/html/index.html)"

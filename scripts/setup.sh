#!/usr/bin/env bash
# Installs whatever is missing for building and testing yarvel: Debian packages
# with apt-get, Python packages into the project-local .venv, and the pinned DAQP
# sources. Quick and silent when everything is already there.
#   bash scripts/setup.sh          what the build and the test command need
#   bash scripts/setup.sh --fuzz   also clang and its sanitizer and libFuzzer
#                                  runtimes (for scripts/fuzz.sh and the CI checks)
#   bash scripts/setup.sh --tidy   also clang-tidy (for scripts/tidy.sh)
#   bash scripts/setup.sh --browser  also Chromium (for scripts/view_browser_check.py)
#   bash scripts/setup.sh --docs   also Doxygen and the site's Python tools
#                                  (docs/requirements.txt, for scripts/docs.sh)
#   bash scripts/setup.sh --ci     also the Python tools of the tests only CI runs
#                                  (requirements-ci.txt: type checkers, Ray)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=false
tidy=false
browser=false
docs=false
ci=false
for option in "$@"; do
  case "$option" in
    --fuzz) fuzz=true ;;
    --tidy) tidy=true ;;
    --browser) browser=true ;;
    --docs) docs=true ;;
    --ci) ci=true ;;
    *) echo "usage: bash scripts/setup.sh [--fuzz] [--tidy] [--browser] [--docs] [--ci]" >&2; exit 2 ;;
  esac
done

APT_PACKAGES=(g++ cmake make ninja-build libeigen3-dev libpugixml-dev libspdlog-dev libfmt-dev
              libgtest-dev libbenchmark-dev python3-dev python3-venv ccache
              libxsimd-dev  # SIMD: the joints' sines, the batch kinematics (yarvel::batch)
              locales)  # locale sources: the tests build a comma-decimal locale with localedef
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
apt_updated=false
if $fuzz; then
  # libFuzzer and clang's sanitizer runtimes come in a package named after
  # clang's major version: that of the clang on PATH, or, before there is one,
  # the one the `clang` package brings on this release. Each look-up may find
  # nothing (no clang yet, no package lists yet) without ending the script.
  APT_PACKAGES+=(clang)
  clang_major=""
  if command -v clang >/dev/null; then
    clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' |
      head -1) || true
  fi
  if [ -z "$clang_major" ]; then
    $SUDO apt-get update -qq
    apt_updated=true
    clang_major=$(apt-cache depends clang 2>/dev/null |
      sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -1) || true
  fi
  APT_PACKAGES+=("libclang-rt-${clang_major:?cannot tell which clang the clang package brings}-dev")
fi
if $tidy; then
  APT_PACKAGES+=(clang-tidy)
fi
if $browser; then
  APT_PACKAGES+=(chromium)
fi
if $docs; then
  APT_PACKAGES+=(doxygen)
fi

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# A CMake, Ninja or compiler on PATH from elsewhere serves as well as Debian's.
filtered=()
for package in "${missing[@]}"; do
  case "$package" in
    cmake) command -v cmake >/dev/null || filtered+=(cmake) ;;
    g++) command -v g++ >/dev/null || filtered+=(g++) ;;
    make) command -v make >/dev/null || filtered+=(make) ;;
    ninja-build) command -v ninja >/dev/null || filtered+=(ninja-build) ;;
    python3-dev | python3-venv) python3 -c 'import sysconfig, os, venv, ensurepip; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null || filtered+=("$package") ;;
    *) filtered+=("$package") ;;
  esac
done
if [ ${#filtered[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${filtered[*]}"
  $apt_updated || $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  python3 -m venv .venv
fi
stamp=.venv/.requirements.sha256
wanted=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  echo "setup: installing Python packages into .venv"
  .venv/bin/python -m pip install --quiet --upgrade pip
  .venv/bin/python -m pip install --quiet -r requirements-dev.txt
  echo "$wanted" > "$stamp"
fi

PYTHON=.venv/bin/python bash scripts/fetch_daqp.sh .deps/daqp-0.11.0

if $ci; then
  ci_stamp=.venv/.ci-requirements.sha256
  ci_wanted=$(sha256sum requirements-ci.txt | cut -d' ' -f1)
  if [ "$(cat "$ci_stamp" 2>/dev/null)" != "$ci_wanted" ]; then
    echo "setup: installing the tools of the CI-only tests into .venv"
    .venv/bin/python -m pip install --quiet -r requirements-ci.txt
    echo "$ci_wanted" > "$ci_stamp"
  fi
fi

if $docs; then
  docs_stamp=.venv/.docs-requirements.sha256
  docs_wanted=$(sha256sum docs/requirements.txt | cut -d' ' -f1)
  if [ "$(cat "$docs_stamp" 2>/dev/null)" != "$docs_wanted" ]; then
    echo "setup: installing the documentation tools into .venv"
    .venv/bin/python -m pip install --quiet -r docs/requirements.txt
    echo "$docs_wanted" > "$docs_stamp"
  fi
fi

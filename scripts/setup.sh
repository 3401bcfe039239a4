#!/usr/bin/env bash
# Installs what the project needs (Debian headers, a Python 3.12 virtualenv) and builds the module.
# Idempotent: every step checks before it acts. Source it or run it; it exits on the first error.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

# Debian packages: Armadillo headers for the module, doctest for the native unit tests, a Java
# runtime for the Spark tests, MathJax for the formulas of the documentation (copied into the
# site, which loads nothing from the network), and a headless Chromium with its driver for the
# test that opens the HTML report in a real browser.
need_apt=()
[ -f /usr/include/armadillo ] || need_apt+=(libarmadillo-dev)
[ -f /usr/include/doctest/doctest.h ] || need_apt+=(doctest-dev)
command -v java >/dev/null 2>&1 || need_apt+=(default-jre-headless)
[ -f /usr/share/javascript/mathjax/MathJax.js ] || need_apt+=(libjs-mathjax)
need_browser=()
command -v chromium >/dev/null 2>&1 || need_browser+=(chromium)
command -v chromedriver >/dev/null 2>&1 || need_browser+=(chromium-driver)
if [ $(( ${#need_apt[@]} + ${#need_browser[@]} )) -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  if [ ${#need_apt[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
  fi
  # The build does not need the browser: without it only the browser test is skipped, and says so.
  if [ ${#need_browser[@]} -gt 0 ] && ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install \
      -y -qq "${need_browser[@]}" >/dev/null; then
    echo "setup: could not install ${need_browser[*]}; the browser test of the HTML report will be skipped" >&2
  fi
fi

# Find a CPython 3.12 interpreter: PATH first, then pyenv's versions.
find_python() {
  local want="$1" c
  for c in "python$want" "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)/versions/$want"*/bin/"python$want" \
           "$HOME/.pyenv/versions/$want"*/bin/"python$want" "/usr/bin/python$want" "/usr/local/bin/python$want"; do
    [ -n "$c" ] || continue
    if "$c" -c "import sys; sys.exit(0 if sys.version_info[:2] == tuple(map(int, '$want'.split('.'))) else 1)" >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}
PY312="$(find_python 3.12)" || { echo "setup: no CPython 3.12 found" >&2; exit 1; }
export BINFORGE_PYTHON311="$(find_python 3.11 || true)"
export BINFORGE_PYTHON313="$(find_python 3.13 || true)"

if [ ! -x "$VENV/bin/python" ]; then
  "$PY312" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
"$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"

# Build a wheel through the standard PEP 517 path and install it, so tests import the installed
# module and never the source tree.
rm -rf "$ROOT/build/wheelhouse"
"$VENV/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$ROOT/build/wheelhouse" "$ROOT"
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps "$ROOT"/build/wheelhouse/binforge-*.whl

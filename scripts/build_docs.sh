#!/usr/bin/env bash
# Builds the documentation site into build/docs/html, running every tutorial and guide script
# on the way. Warnings are errors (-W, nitpicky -n), so a broken reference or a failing
# example fails the build; --keep-going reports them all before failing. Needs no network.
# Uses .venv's Python and the binforge_learn it imports (the installed wheel, or the source
# tree when PYTHONPATH points at python/).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-$ROOT/.venv/bin/python}"
OUT="$ROOT/build/docs"
# The gallery writes its generated pages next to the scripts: start from none, so a removed
# script leaves no page behind.
rm -rf "$ROOT/docs/auto_tutorials" "$ROOT/docs/auto_guide" "$ROOT/docs/sg_execution_times.rst"
# Likewise the pages: Sphinx never deletes the page of a removed source, and the build's check
# for remote scripts reads every page there (the doctrees stay, and keep rebuilds quick).
rm -rf "$OUT/html"
export MPLBACKEND=Agg PYTHONHASHSEED=0
"$PY" -m sphinx -b html -W --keep-going -n -q -j 1 -d "$OUT/doctrees" "$ROOT/docs" "$OUT/html" "$@"
echo "docs: $OUT/html/index.html"

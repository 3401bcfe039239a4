#!/usr/bin/env bash
# Installs what is needed, builds the module and runs the demo on the bundled data sets.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT/examples"
"$ROOT/.venv/bin/python" demo.py

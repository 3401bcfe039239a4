#!/usr/bin/env bash
# Installs what is needed, builds the module and runs every test: native unit tests, the Python
# suite against the installed module, and the Python suite again with NumPy 1.26 at run time.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
export PATH="$ROOT/.venv/bin:$PATH"

echo "== native unit tests"
cmake -S "$ROOT/tests/cpp" -B "$ROOT/build/cpp-tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build/cpp-tests" >/dev/null
"$ROOT/build/cpp-tests/binforge_cpp_tests"

echo "== Python tests (NumPy $("$ROOT/.venv/bin/python" -c 'import numpy; print(numpy.__version__)'))"
cd "$ROOT"
"$ROOT/.venv/bin/python" -m pytest -q tests/python

echo "== documentation site (every tutorial and guide script runs)"
bash "$ROOT/scripts/build_docs.sh"

echo "== Python tests with NumPy 1.26 at run time"
OLD="$ROOT/.venv-numpy126"
[ -x "$OLD/bin/python" ] || "$PY312" -m venv "$OLD"
"$OLD/bin/python" -m pip install -q --upgrade pip >/dev/null
# pyarrow 26 needs NumPy 2.
"$OLD/bin/python" -m pip install -q "numpy==1.26.*" pytest hypothesis "scikit-learn>=1.8" pandas polars "dask[distributed]" matplotlib selenium duckdb "pyarrow<26" pyspark
"$OLD/bin/python" -m pip install -q --force-reinstall --no-deps "$ROOT"/build/wheelhouse/binforge-*.whl
"$OLD/bin/python" -m pytest -q tests/python

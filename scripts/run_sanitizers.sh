#!/usr/bin/env bash
# Builds the module and the native tests with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test under them; exits non-zero on any failing test or any sanitizer report.
#
#   bash scripts/run_sanitizers.sh
#
# Idempotent like setup.sh, which it runs first (system packages, the interpreter, the ordinary
# build in .venv).
# Everything it builds stays apart from the ordinary build:
#   .venv-sanitize                 virtualenv holding the sanitized module and the test tools
#   build/sanitize                 CMake build tree of the sanitized modules (Binforge and the
#                                  companion's binforge_learn._native)
#   build/wheelhouse-sanitize      their wheel
#   build/cpp-tests-sanitize       the native unit tests built with the sanitizers
#   build/sanitize-logs            the output of both runs, searched for reports afterwards
#
# How the reports are made fatal:
# - The native tests are a sanitized executable: ASan with leak detection on, UBSan with
#   -fno-sanitize-recover (set in tests/cpp/CMakeLists.txt) and halt_on_error.
# - The module is a sanitized shared library loaded by an uninstrumented CPython, so the ASan
#   runtime is preloaded (it must come first in the process). Leak detection is off there: the
#   interpreter deliberately keeps memory alive at exit, which LeakSanitizer would report; leaks
#   of our own code are measured by tests/python/test_leaks.py in the ordinary run instead (it
#   skips itself here, where ASan's quarantine of freed memory would read as growth). UBSan's
#   checks in the module are recoverable by default, so halt_on_error turns the first one into
#   an abort.
# - The interpreter also loads NumPy, SciPy and scikit-learn (the differential tests), which are
#   not instrumented. ASan only sees their calls through its interceptors; the options below do
#   not suppress anything for them, so a report from any library still fails the run.
# - The C++ runtime is preloaded too: CPython does not link it, and ASan resolves the real
#   __cxa_throw when it starts; without libstdc++ in the process by then, the first C++ exception
#   thrown by the module aborts in ASan's interceptor.
# - pytest runs with --capture=sys: the sanitizers write to file descriptor 2, which pytest's
#   default capture would swallow together with the report when the process aborts.
# - Belt and braces: the logs are searched for report headers, so a report that somehow did not
#   change an exit code still fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
set -euo pipefail
start=$SECONDS

SAN_VENV="$ROOT/.venv-sanitize"
LOGS="$ROOT/build/sanitize-logs"
mkdir -p "$LOGS"

LIBASAN="$(g++ -print-file-name=libasan.so)"
LIBSTDCXX="$(g++ -print-file-name=libstdc++.so)"
for lib in "$LIBASAN" "$LIBSTDCXX"; do
  [ -f "$lib" ] || { echo "sanitizers: $lib not found" >&2; exit 1; }
done

echo "== sanitized virtualenv"
[ -x "$SAN_VENV/bin/python" ] || "$PY312" -m venv "$SAN_VENV"
"$SAN_VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
"$SAN_VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"

echo "== sanitized module build"
rm -rf "$ROOT/build/wheelhouse-sanitize"
# RelWithDebInfo keeps optimisation (so the code is the one that ships) and adds line numbers to
# the reports; the separate build dir keeps the ordinary build's CMake cache untouched.
"$SAN_VENV/bin/python" -m pip wheel -q --no-deps --no-build-isolation \
  -Ccmake.define.BINFORGE_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
  -Cbuild-dir="$ROOT/build/sanitize" -w "$ROOT/build/wheelhouse-sanitize" "$ROOT"
"$SAN_VENV/bin/python" -m pip install -q --force-reinstall --no-deps \
  "$ROOT"/build/wheelhouse-sanitize/binforge-*.whl
# The installed modules (the public one and the companion's private one) must really be the
# instrumented ones.
# Both are found without being imported: loading them needs the ASan runtime preloaded.
FIND_SO='import glob, importlib.util as u, os, sys
name = sys.argv[1]
if "." not in name:
    print(u.find_spec(name).origin)
else:
    package, module = name.split(".")
    where = u.find_spec(package).submodule_search_locations[0]
    print(glob.glob(os.path.join(where, module + ".*.so"))[0])'
for mod in Binforge binforge_learn._native; do
  SO="$("$SAN_VENV/bin/python" -c "$FIND_SO" "$mod" 2>/dev/null || true)"
  # ldd's output is taken whole before it is searched: piped into `grep -q`, which exits at the
  # first match, ldd can die of SIGPIPE on its next line and pipefail then reads a match as a miss.
  LDD_OUT="$( [ -n "$SO" ] && ldd "$SO" 2>&1 || true)"
  if [ -z "$SO" ] || ! grep -q libasan <<<"$LDD_OUT"; then
    echo "sanitizers: the installed module $mod is not linked against libasan ($SO)" >&2
    echo "$LDD_OUT" >&2
    exit 1
  fi
done

echo "== sanitized native unit tests"
cmake -S "$ROOT/tests/cpp" -B "$ROOT/build/cpp-tests-sanitize" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBINFORGE_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build/cpp-tests-sanitize" >/dev/null

status=0
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$ROOT/build/cpp-tests-sanitize/binforge_cpp_tests" 2>&1 | tee "$LOGS/native.log" || status=1

echo "== Python tests under the sanitized module"
cd "$ROOT"
LD_PRELOAD="$LIBASAN:$LIBSTDCXX" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$SAN_VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests/python 2>&1 | tee "$LOGS/python.log" || status=1

if grep -nE "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer" \
     "$LOGS/native.log" "$LOGS/python.log"; then
  echo "sanitizers: reports found (above)" >&2
  status=1
fi

echo "== sanitizer run: $([ $status -eq 0 ] && echo clean || echo FAILED) in $((SECONDS - start)) s (after setup)"
exit $status

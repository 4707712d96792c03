#!/usr/bin/env bash
# Run the whole debugger test suite: the native checks, then the Python
# scenarios under every installed interpreter.
#   bash tools/test_debugger.sh <build dir> [test file pattern]
set -u
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PATTERN="${2:-test_*.py}"
BUILD="$(cd "$BUILD" && pwd)"
export STEPWATCH_DIR="$BUILD/dbg"
if [ -d "$BUILD/py/debughub" ]; then export DEBUGHUB_DIR="$BUILD/py"; else export DEBUGHUB_DIR="$ROOT/host"; fi
PYROOT="${DBG_PY_ROOT:-/root/.pyenv/versions}"
VERSIONS="2.7 3.6 3.7 3.8 3.9 3.10 3.11 3.12 3.13"

passed=0; failed=0; skipped=0

if [ ! -f "$STEPWATCH_DIR/stepwatch.so" ]; then
  echo "stepwatch.so not found in $STEPWATCH_DIR"
  echo "0 passed, 1 failed"
  exit 1
fi

# Native layout, hash-table and file-operation checks.
if [ -x "$STEPWATCH_DIR/dbg_native_tests" ]; then
  if "$STEPWATCH_DIR/dbg_native_tests" 2>/dev/null | tail -1; then
    passed=$((passed + 1))
  else
    echo "FAILED: native checks"
    "$STEPWATCH_DIR/dbg_native_tests" 2>&1 | grep FAIL
    failed=$((failed + 1))
  fi
else
  echo "native checks missing"; failed=$((failed + 1))
fi

for v in $VERSIONS; do
  py=""
  for d in "$PYROOT"/$v.*; do
    [ -x "$d/bin/python" ] && py="$d/bin/python"
  done
  if [ -z "$py" ]; then
    echo "== Python $v: not installed, skipped"
    skipped=$((skipped + 1))
    continue
  fi
  echo "== Python $v ($py)"
  log="$(mktemp)"
  "$py" "$ROOT/tests/debugger/run_suite.py" "$PATTERN" >"$log" 2>&1
  line="$(grep '^SUITE-RESULT' "$log" | tail -1)"
  if [ -z "$line" ]; then
    cat "$log"
    echo "suite did not finish under $v"
    failed=$((failed + 1))
  else
    run=$(echo "$line" | sed 's/.*run=\([0-9]*\).*/\1/')
    f=$(echo "$line" | sed 's/.*failed=\([0-9]*\).*/\1/')
    s=$(echo "$line" | sed 's/.*skipped=\([0-9]*\).*/\1/')
    passed=$((passed + run - f - s)); failed=$((failed + f)); skipped=$((skipped + s))
    if [ "$f" != "0" ]; then cat "$log"; else tail -3 "$log" | head -1; fi
  fi
  rm -f "$log"
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = "0" ]

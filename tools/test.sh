#!/usr/bin/env bash
# Builds everything and runs every test: the analysis suite (pytest, CPython 3.11)
# and the debugger suite (every interpreter found under /root/.pyenv/versions).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
export TV_BUILD_DIR="$BUILD"
bash "$ROOT/tools/build.sh" || exit 1
status=0
cd "$ROOT"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests || status=1
if [ -f "$ROOT/tools/test_debugger.sh" ]; then
  bash "$ROOT/tools/test_debugger.sh" "$BUILD" || status=1
fi
exit $status

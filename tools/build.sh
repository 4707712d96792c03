#!/usr/bin/env bash
# Configures and builds every module into build/py (and the debugger into build/dbg).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/deps.sh"
JOBS="${TV_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release ${TV_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$JOBS"
# The parser's grammar tables are made here once and kept beside the grammar
# files, so that no analysis process has to make them (a build without them,
# a sanitizer build for one, makes them at first use).
PYTHONPATH="$BUILD/py" /usr/bin/python3 -c 'from tervan import treeprobe
for v in ((2, 7, 18), (3, 8, 0), (3, 11, 0)):
    treeprobe.CPGenAnalyzerImpl(v)' >/dev/null 2>&1 || true

#!/usr/bin/env bash
# Configures and builds every module into build/py (and the debugger into build/dbg).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/deps.sh"
JOBS="${TV_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release ${TV_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$JOBS"

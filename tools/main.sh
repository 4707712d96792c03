#!/usr/bin/env bash
# Builds everything and runs the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
export TV_BUILD_DIR="$BUILD"
bash "$ROOT/tools/build.sh"
PYTHONPATH="$BUILD/py" /usr/bin/python3 "$ROOT/tools/main.py" "$@"

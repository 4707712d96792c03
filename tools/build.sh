#!/usr/bin/env bash
# Configures and builds every module into build/py (and the debugger into build/dbg).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/deps.sh"
JOBS="${TV_JOBS:-$(nproc)}"
# The analysis modules of a release build are profile-guided: an instrumented
# build of them (in $BUILD/pgo-gen) runs tools/pgo_train.py, and the modules
# are then built from that profile with link-time optimisation. The profile is
# made again whenever a native source, the compiler or the arguments change.
# TV_PGO=0 builds without; the sanitizer build never uses it.
PGO_ARGS=(-DTV_PGO=)
if [[ "${TV_PGO:-1}" != 0 && " ${TV_CMAKE_ARGS:-} " != *TV_SANITIZE=ON* ]]; then
  GEN="$BUILD/pgo-gen"
  PROFILE="$BUILD/pgo-profile"
  stamp="$( (cd "$ROOT" && find CMakeLists.txt tervan host tests -type f \
               \( -name '*.cpp' -o -name '*.c' -o -name '*.h' -o -name '*.cmake' -o -name CMakeLists.txt \) \
               -print0 | LC_ALL=C sort -z | xargs -0 sha1sum; cat tools/pgo_train.py;
             c++ --version; echo "${TV_CMAKE_ARGS:-}") | sha1sum)"
  if [[ "$(cat "$PROFILE/stamp" 2>/dev/null)" != "$stamp" ]]; then
    cmake -S "$ROOT" -B "$GEN" -DCMAKE_BUILD_TYPE=Release -DTV_DEBUGGER=OFF -DTV_PGO=generate \
          -DTV_PGO_DIR="$PROFILE" ${TV_CMAKE_ARGS:-} >/dev/null
    cmake --build "$GEN" -j"$JOBS"
    rm -rf "$PROFILE"
    mkdir -p "$PROFILE"
    echo "-- Training run of the profile-guided build"
    if /usr/bin/python3 "$ROOT/tools/pgo_train.py" "$GEN/py"; then
      echo "$stamp" >"$PROFILE/stamp"
    else
      echo "-- The training run failed: building without a profile" >&2
      rm -rf "$PROFILE"
    fi
  fi
  if [[ -f "$PROFILE/stamp" ]]; then
    PGO_ARGS=(-DTV_PGO=use -DTV_PGO_DIR="$PROFILE")
  fi
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${PGO_ARGS[@]}" ${TV_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$JOBS"
# The parser's grammar tables are made here once and kept beside the grammar
# files, so that no analysis process has to make them (a build without them,
# a sanitizer build for one, makes them at first use).
PYTHONPATH="$BUILD/py" /usr/bin/python3 -c 'from tervan import treeprobe
for v in ((2, 7, 18), (3, 8, 0), (3, 11, 0)):
    treeprobe.CPGenAnalyzerImpl(v)' >/dev/null 2>&1 || true

#!/usr/bin/env bash
# Builds everything and runs every test: the analysis suite (pytest, CPython 3.11),
# the same suite on a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the debugger suite (every interpreter found
# under /root/.pyenv/versions).
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TV_BUILD_DIR:-$ROOT/build}"
export TV_BUILD_DIR="$BUILD"
bash "$ROOT/tools/build.sh" || exit 1
status=0
cd "$ROOT"
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests || status=1

# Sanitizer run: the analysis modules built with -fsanitize=address,undefined
# in a build folder of their own, the ASan runtime preloaded into the
# interpreter (and the subprocesses the tests start). Refused huge allocations
# stay MemoryErrors; any report, in this process or a subprocess, fails the run.
ASAN_BUILD="${TV_ASAN_BUILD_DIR:-$ROOT/build-asan}"
ASAN_LIB="$(gcc -print-file-name=libasan.so)"
ASAN_LOGS="$(mktemp -d)"
san_status=0
if ! TV_BUILD_DIR="$ASAN_BUILD" TV_CMAKE_ARGS="-DTV_SANITIZE=ON" bash "$ROOT/tools/build.sh" >/dev/null; then
  echo "sanitizer build failed"
  san_status=1
elif [ ! -f "$ASAN_LIB" ]; then
  echo "sanitizer runtime not found ($ASAN_LIB)"
  san_status=1
else
  # ASan writes its reports to the log files. UBSan (a runtime of its own
  # beside ASan) reports on stderr, and every report is fatal
  # (-fno-sanitize-recover), so the process that hits one fails.
  # The interpreter allocates through malloc (PYTHONMALLOC=malloc), so that
  # ASan also sees Python objects used after they were freed; the arena
  # cache's tests, which need the interpreter's own allocator, run apart.
  asan_env=(env TV_BUILD_DIR="$ASAN_BUILD" LD_PRELOAD="$ASAN_LIB"
    ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0:log_path=$ASAN_LOGS/asan"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$ASAN_LOGS/ubsan")
  {
    "${asan_env[@]}" PYTHONMALLOC=malloc /usr/bin/python3 -m pytest -q -p no:cacheprovider tests \
      --deselect tests/host/test_arenacache.py &&
      "${asan_env[@]}" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/host/test_arenacache.py
  } 2>&1 | tee "$ASAN_LOGS/pytest.out"
  [ "${PIPESTATUS[0]}" = 0 ] || san_status=1
  # A refused huge allocation only leaves a warning in the logs.
  if grep -l -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: " "$ASAN_LOGS"/* >/dev/null 2>&1; then
    for f in $(grep -l -E "ERROR: AddressSanitizer|runtime error:|SUMMARY: " "$ASAN_LOGS"/*); do
      echo "---- $f"; head -60 "$f"
    done
    san_status=1
  fi
fi
rm -rf "$ASAN_LOGS"
if [ $san_status = 0 ]; then
  echo "sanitizer run (ASan+UBSan): clean"
else
  echo "sanitizer run (ASan+UBSan): FAILED"
  status=1
fi

if [ -f "$ROOT/tools/test_debugger.sh" ]; then
  bash "$ROOT/tools/test_debugger.sh" "$BUILD" || status=1
fi
exit $status

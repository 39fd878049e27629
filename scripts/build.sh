#!/usr/bin/env bash
# Configures and builds the native code in build/ (or $FENWIX_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bdir=${FENWIX_BUILD_DIR:-$root/build}
jobs=${FENWIX_JOBS:-$(nproc)}
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DPython3_EXECUTABLE="$root/.venv/bin/python" ${FENWIX_CMAKE_ARGS:-}
fi
# Arguments name targets to build (default: all); a leading --target is
# accepted too.
if [ "${1:-}" = "--target" ]; then shift; fi
if [ $# -gt 0 ]; then
  cmake --build "$bdir" -j "$jobs" --target "$@"
else
  cmake --build "$bdir" -j "$jobs"
fi

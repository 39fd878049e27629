#!/usr/bin/env bash
# Set-up, build, and every test: C++ tests through ctest, then the Python
# checks through pytest. Exits non-zero if anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# CI builds from nothing and reads no debugger output: leave debug
# information out (it takes about 40 % of the compile time).
if [ -n "${CI:-}" ]; then
  export FENWIX_CMAKE_ARGS="${FENWIX_CMAKE_ARGS:-} -DFENWIX_DEBUG_INFO=OFF"
fi
bash scripts/build.sh
export FENWIX_BUILD_DIR=${FENWIX_BUILD_DIR:-$root/build}
status=0
ctest --test-dir "$FENWIX_BUILD_DIR" --output-on-failure -j "$(nproc)" || status=1
.venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=1
bash scripts/test_installed_module.sh || status=1
exit $status

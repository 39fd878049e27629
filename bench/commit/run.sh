#!/usr/bin/env bash
# Builds and runs the commit benchmark.
#   bench/commit/run.sh [--quick] [--dir DIR]
# The table grows by one data file (and one snapshot) per commit up to 1000;
# the last line of output is one JSON object with "commit_s" and "list_s"
# keyed by the file count ("1", "100", "1000").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bdir=${FENWIX_BUILD_DIR:-$root/build-bench}
cd "$root"
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh bench_commit >&2
exec "$bdir/bin/bench_commit" "$@"

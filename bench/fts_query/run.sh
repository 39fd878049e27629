#!/usr/bin/env bash
# Builds and runs the full-text query benchmark.
#   bench/fts_query/run.sh [--quick]
# The last line of output is one JSON object.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bdir=${FENWIX_BUILD_DIR:-$root/build-bench}
cd "$root"
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh --target bench_fts_query >&2
exec "$bdir/bin/bench_fts_query" "$@"

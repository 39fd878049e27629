#!/usr/bin/env bash
# Builds and runs the engine's micro-benchmarks (Google Benchmark).
#   bench/engine_micro/run.sh [--quick] [--benchmark_filter=REGEX ...]
# The last line of output is one JSON object.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bdir=${FENWIX_BUILD_DIR:-$root/build-bench}
cd "$root"
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh --target bench_engine_micro >&2
exec "$bdir/bin/bench_engine_micro" "$@"

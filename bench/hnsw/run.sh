#!/usr/bin/env bash
# Builds and runs the HNSW benchmark against hnswlib and faiss.
#   bench/hnsw/run.sh [--quick] [--threads N]
# The last line of output is one JSON object.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
need=()
[ -f /usr/include/hnswlib/hnswlib.h ] || need+=(libhnswlib-dev)
[ -f /usr/lib/x86_64-linux-gnu/cmake/faiss/faiss-config.cmake ] || need+=(libfaiss-dev)
if [ ${#need[@]} -gt 0 ]; then
  (apt-get update -qq && apt-get install -y -qq "${need[@]}") >&2
fi
bdir=${FENWIX_BUILD_DIR:-$root/build-bench}
cd "$root"
if [ -f "$bdir/build.ninja" ]; then cmake "$bdir" >/dev/null; fi  # pick up newly installed peers
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh bench_hnsw >&2
exec "$bdir/bin/bench_hnsw" "$@"

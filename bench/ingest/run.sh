#!/usr/bin/env bash
# Ingest benchmark: rows per second for writing and committing a table with
# a text column and 768-d f16 vectors (HNSW built at write time), against
# LanceDB (create a table, add the same batches, build its default vector
# index) on the same data in the same run. Installs the peer (lancedb from
# PyPI, pinned) into a virtual environment of its own under the build
# directory, so the project's .venv is never changed.
# Usage: bench/ingest/run.sh [--quick]   (the last line is one JSON object)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
peer=$bdir/bench-venv-ingest
if ! "$peer/bin/python" -c "import lancedb, numpy, pyarrow" 2>/dev/null; then
  python3 -m venv "$peer" >&2
  "$peer/bin/pip" install -q lancedb==0.42.1 numpy >&2
fi
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh --target bench_ingest >&2
exec "$peer/bin/python" bench/ingest/bench.py --bin "$bdir/bin/bench_ingest" "$@"

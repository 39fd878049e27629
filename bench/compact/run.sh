#!/usr/bin/env bash
# Compaction benchmark: 20 data files of 50,000 x 768 f16 rows (--quick:
# 20 x 5,000) merged by compact, against LanceDB's compact_files plus an
# index rebuild on the same rows, and search before and after against
# hnswlib over the same rows in one graph, in one run. Installs the peers
# (lancedb and hnswlib from PyPI, pinned) into a virtual environment of its
# own under the build directory, so the project's .venv is never changed.
# Usage: bench/compact/run.sh [--quick]   (the last line is one JSON object)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
peer=$bdir/bench-venv-compact
if ! "$peer/bin/python" -c "import lancedb, hnswlib, numpy, pyarrow" 2>/dev/null; then
  python3 -m venv "$peer" >&2
  "$peer/bin/pip" install -q lancedb==0.42.1 hnswlib==0.8.0 numpy >&2
fi
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh _fenwix >&2
exec "$peer/bin/python" bench/compact/bench.py --ours-python "$root/.venv/bin/python" \
  --ours-path "$bdir/python" "$@"

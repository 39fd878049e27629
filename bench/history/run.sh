#!/usr/bin/env bash
# History benchmark: what an append, a cold search and a warm search after
# another process's append cost as a table's history grows, on the project's
# moto S3 server behind a 20 ms-per-request latency proxy, ours against
# LanceDB fed the same batches; and, locally, search throughput when the
# index sections outgrow the search cache. Installs the peer (lancedb from
# PyPI, pinned) into a virtual environment of its own under the build
# directory, so the project's .venv is never changed.
# Usage: bench/history/run.sh [--quick]   (the last line is one JSON object)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
peer=$bdir/bench-venv-history
if ! "$peer/bin/python" -c "import lancedb, numpy, pyarrow" 2>/dev/null; then
  python3 -m venv "$peer" >&2
  "$peer/bin/pip" install -q lancedb==0.42.1 numpy >&2
fi
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh _fenwix >&2
exec "$peer/bin/python" bench/history/bench.py --ours-python "$root/.venv/bin/python" \
  --ours-path "$bdir/python" --project "$root" "$@"

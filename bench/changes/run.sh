#!/usr/bin/env bash
# Change stream benchmark: read_changes over a range of 10 snapshots of a
# 1,000,000-row table against a pyiceberg brute-force diff of the same two
# snapshots, in one run. The peer (pyiceberg) is pinned in requirements.txt,
# so the project's .venv has it.
# Usage: bench/changes/run.sh [--quick]   (the last line is one JSON object)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
.venv/bin/python -c "import pyiceberg" 2>/dev/null || .venv/bin/pip install -q -r requirements.txt >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh _fenwix >&2
PYTHONPATH="$bdir/python" exec .venv/bin/python bench/changes/bench.py "$@"

#!/usr/bin/env bash
# Commits per second through one Iceberg REST catalog service (the test peer:
# pyiceberg's SQL catalog on SQLite), ours against pyiceberg's REST client,
# one writer and four writer processes, small files (20 rows each); the share
# of commits that needed a retry, and a check that nothing was lost. The
# peer's packages (pyiceberg, sqlalchemy) are the project's pinned ones.
# Prints a report, then one JSON object as the last line.
# Usage: bench/rest/run.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh
.venv/bin/python -c "import pyiceberg, sqlalchemy" 2>/dev/null ||
  .venv/bin/pip install -q -r requirements.txt
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh _fenwix >/dev/null
PYTHONPATH="$bdir/python" exec .venv/bin/python bench/rest/bench.py "$@"

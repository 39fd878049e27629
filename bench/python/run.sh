#!/usr/bin/env bash
# The Python API against LanceDB's: write and commit 50,000 x 384 rows with
# text, then 1,000 vector, hybrid and text searches, single-threaded and with
# 8 threads (--quick: 10,000 rows, 200 queries). Installs the peer (PyPI
# lancedb into the project's .venv), builds the module, runs both in one run.
# Prints a report, then one JSON object as the last line.
# Usage: bench/python/run.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh
pyarrow_version=$(.venv/bin/python -c "import pyarrow; print(pyarrow.__version__)")
.venv/bin/python -c "import lancedb" 2>/dev/null ||
  .venv/bin/pip install -q lancedb==0.42.1 "pyarrow==$pyarrow_version"
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh _fenwix >/dev/null
PYTHONPATH="$bdir/python" exec .venv/bin/python bench/python/bench.py "$@"

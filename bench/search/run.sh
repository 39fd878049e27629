#!/usr/bin/env bash
# Table search benchmark: ours against LanceDB on the same clustered vectors
# with a text column (200,000 x 384 in 20 files; --quick: 20,000). Installs
# the peer (PyPI lancedb into the project's .venv), builds bench_search, runs
# both in one run. Prints a report, then one JSON object as the last line.
# Usage: bench/search/run.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh
pyarrow_version=$(.venv/bin/python -c "import pyarrow; print(pyarrow.__version__)")
.venv/bin/python -c "import lancedb" 2>/dev/null ||
  .venv/bin/pip install -q lancedb==0.42.1 "pyarrow==$pyarrow_version"
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh --target bench_search >/dev/null
exec .venv/bin/python bench/search/bench.py "$@" --binary "$bdir/bin/bench_search"

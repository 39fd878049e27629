#!/usr/bin/env bash
# Table search benchmark: ours against LanceDB on the same clustered vectors
# with a text column (200,000 x 384 in 20 files; --quick: 20,000). Installs
# the peer (lancedb from PyPI, pinned) into a virtual environment of its own
# under the build directory, so the project's .venv is never changed; builds
# bench_search, runs both in one run. Prints a report, then one JSON object
# as the last line.
# Usage: bench/search/run.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
peer=$bdir/bench-venv-search
if ! "$peer/bin/python" -c "import lancedb, numpy, pyarrow" 2>/dev/null; then
  python3 -m venv "$peer" >&2
  "$peer/bin/pip" install -q lancedb==0.42.1 numpy >&2
fi
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh --target bench_search >/dev/null
exec "$peer/bin/python" bench/search/bench.py "$@" --binary "$bdir/bin/bench_search"

#!/usr/bin/env bash
# Builds and runs the data-file benchmark against pyarrow (the peer, already
# in the project's virtual environment). --quick finishes in about a minute.
# The last line of output is one JSON object.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/setup.sh >/dev/null
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-4} bash scripts/build.sh --target bench_datafile >&2
exec "$root/.venv/bin/python" bench/datafile/bench.py --bin "$bdir/bin/bench_datafile" "$@"

#!/usr/bin/env bash
# Set-up, build, then the end-to-end example of what the system can do today.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
bdir=${FENWIX_BUILD_DIR:-$root/build}
if [ -x "$bdir/bin/fenwix_example" ]; then
  "$bdir/bin/fenwix_example" "$(mktemp -d)"
else
  out=$(mktemp -d)/canary.parquet
  "$bdir/bin/parquet_canary" "$out"
  .venv/bin/python -c "import pyarrow.parquet as pq, sys; t = pq.read_table(sys.argv[1]); print(t.num_rows, 'rows written by the native build, read by pyarrow'); print(t.slice(0, 3).to_pandas() if False else t.slice(0, 3).to_pylist())" "$out"
fi

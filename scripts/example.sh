#!/usr/bin/env bash
# Set-up, build, then the end-to-end example: the native example creates a
# table, writes indexed data files, commits and searches them; outside
# readers (pyiceberg, duckdb) then open the same table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh fenwix_example
bdir=${FENWIX_BUILD_DIR:-$root/build}
warehouse=$(mktemp -d)
"$bdir/bin/fenwix_example" "$warehouse" | tee "$warehouse/example.log"
metadata=$(tail -n 1 "$warehouse/example.log")
.venv/bin/python examples/read_back.py "$metadata"

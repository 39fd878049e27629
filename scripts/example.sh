#!/usr/bin/env bash
# Set-up, build, then the end-to-end job from Python: a table in a temporary
# folder, a few hundred rows of real text embedded through the writer's
# embedding callback, one commit, then a vector, a text and a hybrid search
# with their rows read back through pyarrow, and the table read by pyiceberg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh _fenwix
bdir=${FENWIX_BUILD_DIR:-$root/build}
folder=$(mktemp -d)
PYTHONPATH="$bdir/python:$root/examples" .venv/bin/python examples/main_job.py "$folder"

#!/usr/bin/env bash
# IVF-PQ benchmark: ours against faiss IndexIVFPQ. Installs the peer (PyPI
# faiss-cpu into the project's .venv), builds bench_ivfpq, runs both on the
# same data. Usage: bench/ivfpq/run.sh [--quick] [--residual] [--threads N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh
.venv/bin/python -c "import faiss" 2>/dev/null || .venv/bin/pip install -q faiss-cpu==1.16.1
bdir=${FENWIX_BUILD_DIR:-$root/build}
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh --target bench_ivfpq >/dev/null
extra=(); residual=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) extra+=(--quick) ;;
    --residual) residual=1 ;;
    --threads) extra+=(--threads "$2"); shift ;;
  esac
  shift
done
exec .venv/bin/python bench/ivfpq/bench.py "${extra[@]}" --residual "$residual" --binary "$bdir/bin/bench_ivfpq"

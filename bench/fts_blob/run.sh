#!/usr/bin/env bash
# Per-file full-text blobs against SQLite FTS5, and the table's text search
# with and without them. Installs the peer's headers (Debian libsqlite3-dev)
# when missing, builds bench_fts_blob and the module, runs both halves in one
# run. Prints a report, then one JSON object as the last line.
# Usage: bench/fts_blob/run.sh [--quick]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh
bdir=${FENWIX_BUILD_DIR:-$root/build}
if ! dpkg-query -W -f='${Status}' libsqlite3-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" != 0 ]; then
    echo "fts_blob: need root to install libsqlite3-dev" >&2; exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libsqlite3-dev >/dev/null
  # A build tree configured without the headers looks for them again.
  [ -f "$bdir/build.ninja" ] && cmake "$bdir" >/dev/null
fi
FENWIX_BUILD_DIR=$bdir bash scripts/build.sh bench_fts_blob fts_corpus_dump _fenwix >/dev/null
PYTHONPATH="$bdir/python" exec .venv/bin/python bench/fts_blob/bench.py "$@" \
  --binary "$bdir/bin/bench_fts_blob" --dump "$bdir/bin/fts_corpus_dump"

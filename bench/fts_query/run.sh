#!/usr/bin/env bash
# Full-text query benchmark: the engine against SQLite FTS5 and Xapian (one
# C++ binary) and against bm25s and Lucene (from Python, when Lucene's jar
# can be had), by query class, on the seeded Zipf corpus (1,000,000
# documents; --quick 100,000) and on paragraphs of Debian's man pages.
# Installs its peers as bench/fts_index/run.sh does.
# Usage: bench/fts_query/run.sh [--quick]   (the last line is one JSON object)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -x .venv/bin/python ] || bash scripts/setup.sh >&2
bdir=${FENWIX_BUILD_DIR:-$root/build}
mkdir -p "$bdir"
source bench/fts_common/peers.sh
FENWIX_BUILD_DIR=$bdir FENWIX_JOBS=${FENWIX_JOBS:-3} bash scripts/build.sh bench_fts_query >&2
work=$(mktemp -d "$bdir/fts-query.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash bench/fts_common/manpages.sh "$work/man.list"
quick=()
[ "${1:-}" = "--quick" ] && quick=(--quick)
for corpus in zipf man; do
  echo "== $corpus corpus" >&2
  "$bdir/bin/bench_fts_query" "${quick[@]}" --corpus $corpus --man-list "$work/man.list" \
    --dump-docs "$work/$corpus.txt" --dump-queries "$work/$corpus.queries" | tail -n 1 > "$work/$corpus.json"
  "$peer_py" bench/fts_common/peers.py query --engine bm25s --docs "$work/$corpus.txt" \
    --queries "$work/$corpus.queries" > "$work/$corpus.bm25s.json"
  if [ -n "$lucene_jar" ]; then
    "$peer_py" bench/fts_common/peers.py query --engine lucene --docs "$work/$corpus.txt" \
      --queries "$work/$corpus.queries" --jar "$lucene_jar" --classes "$lucene_classes" \
      > "$work/$corpus.lucene.json" || rm -f "$work/$corpus.lucene.json"
  fi
  rm -f "$work/$corpus.txt"
done
"$peer_py" bench/fts_query/report.py "$work"

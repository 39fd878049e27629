"""Per-file full-text blobs and the text search they serve.

Blob half (bench_fts_blob): files of 1,000 rows (200 files, --quick 50),
ours (build and pack each blob, then open it and run one query) against
SQLite FTS5 (one in-memory database per file, serialised as its blob,
deserialised to query), single thread, the same texts and queries.

Search half (the module): two tables of the same rows (20 files x 5,000
rows, --quick 10 x 2,000), one whose files carry full-text sections, one
without; search_text over both, warm (the process cache filled by earlier
calls) and as the first text search of a new process.

Prints a report, then one JSON object as the last line."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

K = 10
DIM = 64


# ---- Corpus: the shared seeded Zipf texts (bench/fts_common) ----

def zipf_texts(dump, work, n):
    path = os.path.join(work, f"zipf-{n}.txt")
    subprocess.run([dump, "zipf", str(n), path], check=True, capture_output=True)
    with open(path) as f:
        return f.read().splitlines()


def make_queries(texts, count, seed):
    # Two distinct words of one text, each of its distinct words alike: the
    # words users type occur in texts, and are rarely the commonest ones.
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        words = sorted(set(texts[int(rng.integers(len(texts)))].split()))
        if len(words) >= 2:
            out.append(" ".join(words[int(i)] for i in rng.choice(len(words), size=2, replace=False)))
    return out


# ---- Blob half ----

def blob_half(binary, files, rows):
    out = subprocess.run([binary, str(files), str(rows)], check=True, capture_output=True, text=True)
    sys.stderr.write(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- Search half ----

FIRST_SEARCH = """
import sys, time
import _fenwix as fx
t0 = time.perf_counter()
hits = fx.search_text(sys.argv[1], sys.argv[2], top_k=%d, text_column="text")
print((time.perf_counter() - t0) * 1000, len(hits))
""" % K


def write_table(fx, path, texts, vectors, files, rows, sections):
    kw = {"fts_text_columns": ["text"]} if sections else {}
    w = fx.TableWriter(path, dim=DIM, bm25_text_column="text", **kw)
    for f in range(files):
        s = f * rows
        w.write_batch(texts[s:s + rows], vectors[s:s + rows])
    w.commit()


def first_search_ms(path, query, runs):
    env = dict(os.environ)
    out = []
    for _ in range(runs):
        r = subprocess.run([sys.executable, "-c", FIRST_SEARCH, path, query], check=True, capture_output=True,
                           text=True, env=env)
        out.append(float(r.stdout.split()[0]))
    return out


def search_half(dump, work, files, rows, nq, runs):
    import _fenwix as fx
    texts = zipf_texts(dump, work, files * rows)
    vectors = np.random.default_rng(4).standard_normal((files * rows, DIM)).astype(np.float32)
    queries = make_queries(texts, nq, seed=5)
    tables = {"sections": os.path.join(work, "with_sections"), "scan": os.path.join(work, "without")}
    for name, path in tables.items():
        t0 = time.perf_counter()
        write_table(fx, path, texts, vectors, files, rows, name == "sections")
        print(f"  wrote {name} table in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    r = {}
    # First searches: new processes, alternating between the tables.
    first = {name: [] for name in tables}
    for i in range(runs):
        for name, path in tables.items():
            first[name] += first_search_ms(path, queries[i % nq], 1)
    for name in tables:
        r[f"first_search_ms_{name}"] = statistics.median(first[name])
    # Warm: one pass fills the cache, the next is timed.
    found = {}
    for name, path in tables.items():
        for q in queries:
            fx.search_text(path, q, top_k=K, text_column="text")
        t0 = time.perf_counter()
        found[name] = [fx.search_text(path, q, top_k=K, text_column="text") for q in queries]
        r[f"warm_search_per_s_{name}"] = nq / (time.perf_counter() - t0)
    # The two rank by different statistics (per file against table-wide):
    # the share of common top-10 texts shows they answer the same question.
    import pyarrow.parquet as pq
    texts_of = {}

    def text(hit):
        f = hit["file"].removeprefix("file://")
        if f not in texts_of:
            texts_of[f] = pq.read_table(f, columns=["text"]).column(0).to_pylist()
        return texts_of[f][hit["row_id"]]

    common = []
    for a, b in zip(found["sections"], found["scan"]):
        sb = {text(h) for h in b}
        if sb:
            common.append(len({text(h) for h in a} & sb) / len(sb))
    r["top10_overlap_sections_vs_scan"] = statistics.mean(common) if common else 0.0
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--dump", required=True)
    a = ap.parse_args()
    blob_files, blob_rows = (50, 1000) if a.quick else (200, 1000)
    files, rows, nq, runs = (10, 2000, 100, 3) if a.quick else (20, 5000, 300, 5)
    work = tempfile.mkdtemp(prefix="fenwix-fts-blob-")
    try:
        print(f"blob half: {blob_files} files x {blob_rows} rows", file=sys.stderr)
        blobs = blob_half(a.binary, blob_files, blob_rows)
        print(f"search half: {files} files x {rows} rows, {nq} queries", file=sys.stderr)
        search = search_half(a.dump, work, files, rows, nq, runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    o, p = blobs["ours"], blobs["fts5"]
    ratios = {
        "blob_builds_per_s_vs_fts5": o["blob_builds_per_s"] / p["blob_builds_per_s"],
        "open_query_per_s_vs_fts5": o["open_query_per_s"] / p["open_query_per_s"],
        "blob_bytes_vs_fts5": o["blob_bytes"] / p["blob_bytes"],
        "search_text_speedup_vs_scan": search["warm_search_per_s_sections"] / search["warm_search_per_s_scan"],
        "first_search_text_speedup_vs_scan": search["first_search_ms_scan"] / search["first_search_ms_sections"],
    }
    print(f"  search_text warm: sections {search['warm_search_per_s_sections']:.0f}/s, "
          f"scan {search['warm_search_per_s_scan']:.0f}/s; first: sections "
          f"{search['first_search_ms_sections']:.1f} ms, scan {search['first_search_ms_scan']:.1f} ms; "
          f"top-10 overlap {search['top10_overlap_sections_vs_scan']:.3f}", file=sys.stderr)
    for k, v in ratios.items():
        print(f"  {k}: {v:.3f}", file=sys.stderr)
    print(json.dumps({
        "benchmark": "fts_blob", "quick": a.quick,
        "blobs": blobs,
        "search_text": {"files": files, "rows_per_file": rows, "queries": nq, **search},
        "ratios": {k: round(v, 4) for k, v in ratios.items()},
    }))


if __name__ == "__main__":
    main()

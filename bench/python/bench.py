"""The Python API of both systems on the same work, in one run: write and
commit rows of 384-d vectors with text, then vector, hybrid and text searches
(top 10), each single-threaded and with 8 threads. Ours: _fenwix (a data file
with its HNSW index per batch, BM25 statistics at write). Peer: LanceDB's
Python API (its default vector index and its full-text index). Recall@10 of
the vector searches of both against numpy brute force. Last line: one JSON
object with "ratios" (ours / LanceDB)."""
import argparse
import concurrent.futures as cf
import json
import os
import re
import sys
import tempfile
import time

os.environ.setdefault("LANCE_LOG", "error")  # its deprecation notices, once per query

import lancedb  # noqa: E402
import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "search"))
from bench import K, ground_truth, make_data, recall  # noqa: E402

import _fenwix as fx  # noqa: E402

SEQ = re.compile(r"-(\d{5})\.parquet$")


def timed(fn, items, threads):
    out = [None] * len(items)

    def one(i):
        out[i] = fn(items[i])

    for i in range(min(10, len(items))):
        fn(items[i])
    t0 = time.perf_counter()
    if threads == 1:
        for i in range(len(items)):
            one(i)
    else:
        with cf.ThreadPoolExecutor(threads) as ex:
            list(ex.map(one, range(len(items))))
    return out, len(items) / (time.perf_counter() - t0)


def ours(work, base, texts, queries, words, per, threads):
    root = os.path.join(work, "fenwix")
    n, d = base.shape
    t0 = time.perf_counter()
    w = fx.TableWriter(root, dim=d, bm25_text_column="text")
    for s in range(0, n, per):
        w.write_batch(texts[s:s + per], base[s:s + per], extra_columns={"id": list(range(s, min(s + per, n)))})
    w.commit()
    write_s = time.perf_counter() - t0

    def ids(hits):
        return [int(SEQ.search(h["file"]).group(1)) * per + h["row_id"] for h in hits]

    qs = [q.tolist() for q in queries]
    r = {"write_s": write_s, "write_rows_per_s": n / write_s}
    # The first text search of a process indexes every file's texts once
    # (kept in the search cache); the timed ones below read that index.
    t0 = time.perf_counter()
    fx.search_text(root, words[0], top_k=K, text_column="text")
    r["text_first_call_ms"] = (time.perf_counter() - t0) * 1000
    for t in (1, threads):
        found, r[f"search_qps_{t}"] = timed(lambda q: ids(fx.search(root, q, top_k=K)), qs, t)
        if t == 1:
            r["found"] = found
        _, r[f"hybrid_qps_{t}"] = timed(
            lambda i: fx.search(root, qs[i], top_k=K, hybrid_text=words[i], text_column="text"),
            list(range(len(qs))), t)
        _, r[f"text_qps_{t}"] = timed(lambda x: fx.search_text(root, x, top_k=K, text_column="text"), words, t)
    return r


def lance(work, base, texts, queries, words, per, threads, gt):
    n, d = base.shape
    db = lancedb.connect(os.path.join(work, "lance"))

    def chunk(s):
        e = min(s + per, n)
        return pa.table({"id": pa.array(np.arange(s, e, dtype=np.int64)), "text": pa.array(texts[s:e]),
                         "vector": pa.FixedSizeListArray.from_arrays(pa.array(base[s:e].reshape(-1)), d)})

    t0 = time.perf_counter()
    tbl = db.create_table("t", data=chunk(0))
    for s in range(per, n, per):
        tbl.add(chunk(s))
    tbl.create_index(metric="cosine", vector_column_name="vector")
    tbl.create_fts_index("text")
    write_s = time.perf_counter() - t0

    def vec_with(nprobes, refine):
        def vec(q):
            s = tbl.search(q, vector_column_name="vector").distance_type("cosine").limit(K).select(["id"])
            if nprobes is not None:
                s = s.nprobes(nprobes).refine_factor(refine)
            return s.to_arrow()["id"].to_pylist()
        return vec

    # Its defaults reach a low recall here; the ratios use the first setting
    # of a short sweep that reaches recall@10 >= 0.95 (or the best one).
    tuned, best = (None, None), -1.0
    for nprobes, refine in ((None, None), (20, 10), (40, 10), (80, 20), (160, 50)):
        found, _ = timed(vec_with(nprobes, refine), list(queries[:100]), 1)
        rc = recall(found, gt[:100])
        if rc > best:
            tuned, best = (nprobes, refine), rc
        if rc >= 0.95:
            break
    vec = vec_with(*tuned)

    def hybrid(i):
        return tbl.search(query_type="hybrid", vector_column_name="vector").vector(queries[i]).text(words[i]) \
            .limit(K).select(["id"]).to_arrow()

    def text(x):
        return tbl.search(x, query_type="fts").limit(K).select(["id"]).to_arrow()

    r = {"write_s": write_s, "write_rows_per_s": n / write_s, "nprobes": tuned[0], "refine_factor": tuned[1]}
    for t in (1, threads):
        found, r[f"search_qps_{t}"] = timed(vec, list(queries), t)
        if t == 1:
            r["found"] = found
        _, r[f"hybrid_qps_{t}"] = timed(hybrid, list(range(len(queries))), t)
        _, r[f"text_qps_{t}"] = timed(text, words, t)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()
    n, nq, per = (10000, 200, 2500) if a.quick else (50000, 1000, 5000)
    base, queries, texts, words = make_data(n, nq, 384, clusters=50, sub=10)
    gt = ground_truth(base, queries)
    with tempfile.TemporaryDirectory() as work:
        o = ours(work, base, texts, queries, words, per, a.threads)
        lc = lance(work, base, texts, queries, words, per, a.threads, gt)
    for r in (o, lc):
        r["recall_at_10"] = recall(r.pop("found"), gt)
    t = a.threads
    for name, r in (("ours", o), ("lancedb", lc)):
        print(f"{name:8s} write {r['write_rows_per_s']:9.0f} rows/s  recall@10 {r['recall_at_10']:.3f}  "
              f"vector {r['search_qps_1']:7.1f}/{r[f'search_qps_{t}']:7.1f} q/s  "
              f"hybrid {r['hybrid_qps_1']:7.1f}/{r[f'hybrid_qps_{t}']:7.1f} q/s  "
              f"text {r['text_qps_1']:7.1f}/{r[f'text_qps_{t}']:7.1f} q/s  (1/{t} threads)")
    print(json.dumps({
        "rows": n, "dim": 384, "queries": nq, "files": n // per, "threads": t, "quick": a.quick,
        "ours": o, "lancedb": lc,
        "text_search_path": "BM25 over the table's corpus statistics, from a per-file term index built on the "
                            "first call and cached (no full-text index in the files)",
        "ratios": {
            "write_rows_per_s_vs_lancedb": o["write_rows_per_s"] / lc["write_rows_per_s"],
            "search_qps_vs_lancedb": o["search_qps_1"] / lc["search_qps_1"],
            "hybrid_qps_vs_lancedb": o["hybrid_qps_1"] / lc["hybrid_qps_1"],
            "text_qps_vs_lancedb": o["text_qps_1"] / lc["text_qps_1"],
            "search_qps_8_threads_vs_1": o[f"search_qps_{t}"] / o["search_qps_1"],
        }}))


if __name__ == "__main__":
    main()

"""Table search: ours (bench_search over a table of 20 data files) against
LanceDB on the same clustered, normalised vectors with a text column, cosine
distance, top 10. Both sides are measured in one run on the same queries:
recall@10 against exact search, queries per second with one query stream
(ours on one thread) and with one stream per core, and latency percentiles.
LanceDB is measured at its defaults (default IVF-PQ index and search
settings) and tuned (nprobes and refine factor swept) to recall@10 >= 0.95;
ours at its defaults (ef_search 50) and at the smallest ef_search reaching
0.95. Prints a report, then one JSON object as the last line."""
import argparse
import concurrent.futures as cf
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import lancedb
import numpy as np
import pyarrow as pa

K = 10


def make_data(n, nq, d, seed=42, clusters=100, sub=20):
    # Topics, each with sub-topics, the way embeddings group: a vector is its
    # sub-topic's centre plus noise, normalised.
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)
    subs = (np.repeat(centers, sub, axis=0) + 0.5 * rng.standard_normal((clusters * sub, d))).astype(np.float32)

    def draw(m):
        s = rng.integers(0, clusters * sub, size=m)
        v = subs[s] + 0.3 * rng.standard_normal((m, d)).astype(np.float32)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        return v.astype(np.float32), s // sub

    base, bidx = draw(n)
    queries, qidx = draw(nq)
    common = [f"w{j}" for j in range(200)]
    texts = []
    for i in range(n):
        t = bidx[i]
        words = [f"t{t}w{j}" for j in rng.integers(0, 50, size=6)] + [common[j] for j in rng.integers(0, 200, size=6)]
        texts.append(" ".join(words))
    hybrid_words = [f"t{qidx[i]}w{rng.integers(0, 50)} w{rng.integers(0, 200)}" for i in range(nq)]
    return base, queries, texts, hybrid_words


def ground_truth(base, queries):
    out = np.empty((len(queries), K), dtype=np.uint32)
    for s in range(0, len(queries), 250):
        sims = queries[s:s + 250].astype(np.float64) @ base.T.astype(np.float64)
        part = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.take_along_axis(-sims, part, 1).argsort(1)
        out[s:s + 250] = np.take_along_axis(part, order, 1)
    return out


def recall(found, gt):
    return float(np.mean([len(set(f) & set(g.tolist())) / K for f, g in zip(found, gt)]))


def ours(binary, work, base, queries, texts, hybrid_words, gt, files, threads_all):
    n, d = base.shape
    wh = os.path.join(work, "ours")
    os.makedirs(wh)
    base.tofile(os.path.join(work, "base.f32"))
    queries.tofile(os.path.join(work, "q.f32"))
    gt.astype(np.uint32).tofile(os.path.join(work, "gt.u32"))
    with open(os.path.join(work, "texts.txt"), "w") as f:
        f.write("\n".join(texts) + "\n")
    with open(os.path.join(work, "hybrid.txt"), "w") as f:
        f.write("\n".join(hybrid_words) + "\n")
    out = subprocess.run([binary, "build", wh, os.path.join(work, "base.f32"), os.path.join(work, "texts.txt"),
                          str(n), str(d), str(files)], check=True, capture_output=True, text=True).stdout
    build = json.loads(out.strip().splitlines()[-1])
    per = build["rows_per_file"]

    def run(threads, efs, hybrid=False):
        cmd = [binary, "query", wh, os.path.join(work, "q.f32"), os.path.join(work, "gt.u32"), str(len(queries)),
               str(d), str(K), str(threads), ",".join(map(str, efs)), str(per)]
        if hybrid:
            cmd.append(os.path.join(work, "hybrid.txt"))
        res = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        return [json.loads(l) for l in res.strip().splitlines()]

    sweep = run(1, [50, 10, 16, 24, 32, 48, 64, 96, 128, 192, 256])
    default = sweep[0]
    r95 = next((r for r in sweep[1:] if r["recall"] >= 0.95), None) or max(sweep, key=lambda r: r["recall"])
    all_core = run(threads_all, [50, r95["ef"]])
    hybrid = run(1, [r95["ef"]], hybrid=True)[-1]
    return {"build_s": build["build_s"], "sweep": sweep, "default": default, "r95": r95,
            "all_core_default": all_core[0], "all_core_r95": all_core[1], "hybrid": hybrid}


def lance(work, base, queries, gt, files, threads_all):
    n, d = base.shape
    db = lancedb.connect(os.path.join(work, "lance"))
    per = n // files
    vec_type = pa.list_(pa.float32(), d)

    def chunk(f):
        sl = slice(f * per, (f + 1) * per)
        return pa.table({"id": pa.array(np.arange(f * per, (f + 1) * per, dtype=np.int64)),
                         "vector": pa.FixedSizeListArray.from_arrays(pa.array(base[sl].reshape(-1)), d)})

    t0 = time.perf_counter()
    tbl = db.create_table("t", data=chunk(0))
    for f in range(1, files):
        tbl.add(chunk(f))
    tbl.create_index(metric="cosine", vector_column_name="vector")
    build_s = time.perf_counter() - t0

    def query(q, nprobes, refine, ef=None):
        s = tbl.search(q, vector_column_name="vector").distance_type("cosine").limit(K).select(["id"])
        if nprobes is not None:
            s = s.nprobes(nprobes)
        if refine is not None:
            s = s.refine_factor(refine)
        if ef is not None:
            s = s.ef(ef)
        return s.to_arrow()["id"].to_pylist()

    def run(nprobes, refine, threads, ef=None, index="IVF_PQ"):
        lat = np.empty(len(queries))
        found = [None] * len(queries)

        def one(i):
            a = time.perf_counter()
            found[i] = query(queries[i], nprobes, refine, ef)
            lat[i] = (time.perf_counter() - a) * 1000.0

        for i in range(min(20, len(queries))):
            query(queries[i], nprobes, refine, ef)
        t0 = time.perf_counter()
        if threads == 1:
            for i in range(len(queries)):
                one(i)
        else:
            with cf.ThreadPoolExecutor(threads) as ex:
                list(ex.map(one, range(len(queries))))
        secs = time.perf_counter() - t0
        lat.sort()
        return {"index": index, "nprobes": nprobes, "refine": refine, "ef": ef, "recall": recall(found, gt), "qps": len(queries) / secs,
                "p50_ms": float(lat[len(lat) // 2]), "p99_ms": float(lat[min(len(lat) - 1, len(lat) * 99 // 100)])}

    default = run(None, None, 1)
    all_core_default = run(None, None, threads_all)
    # Tuning: the default IVF-PQ index over nprobes and refine factors; when
    # no setting reaches recall 0.95, LanceDB's HNSW index (IVF_HNSW_SQ) over
    # nprobes and ef.
    sweep = []
    r95 = None
    for nprobes in (20, 40, 80):
        for refine in (None, 10, 50, 100):
            r = run(nprobes, refine, 1)
            sweep.append(r)
            if r["recall"] >= 0.95 and (r95 is None or r["qps"] > r95["qps"]):
                r95 = r
        if r95 is not None:
            break
    hnsw_build_s = None
    if r95 is None:
        t0 = time.perf_counter()
        tbl.create_index(metric="cosine", vector_column_name="vector", index_type="IVF_HNSW_SQ", replace=True)
        hnsw_build_s = time.perf_counter() - t0
        for nprobes in (10, 20, 40):
            for ef in (50, 100, 200, 400):
                r = run(nprobes, None, 1, ef, "IVF_HNSW_SQ")
                sweep.append(r)
                if r["recall"] >= 0.95 and (r95 is None or r["qps"] > r95["qps"]):
                    r95 = r
            if r95 is not None:
                break
    if r95 is None:
        r95 = max(sweep, key=lambda r: r["recall"])
    all_core_r95 = run(r95["nprobes"], r95["refine"], threads_all, r95["ef"], r95["index"])
    return {"build_s": build_s, "hnsw_build_s": hnsw_build_s, "default": default, "sweep": sweep, "r95": r95,
            "all_core_default": all_core_default, "all_core_r95": all_core_r95}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    n, nq, d, files = (20000, 200, 384, 20) if args.quick else (200000, 1000, 384, 20)
    threads_all = os.cpu_count() or 1
    base, queries, texts, hybrid_words = make_data(n, nq, d)
    gt = ground_truth(base, queries)
    work = tempfile.mkdtemp(prefix="fenwix-bench-search-")
    try:
        o = ours(args.binary, work, base, queries, texts, hybrid_words, gt, files, threads_all)
        l = lance(work, base, queries, gt, files, threads_all)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{n} x {d} cosine in {files} files, {nq} queries, top {K}; all-core = {threads_all} query streams")
    print(f"build: ours {o['build_s']:.1f} s (HNSW per file), LanceDB {l['build_s']:.1f} s (IVF-PQ)")
    for name, r in (("ours", o), ("lancedb", l)):
        for key in ("default", "r95", "all_core_default", "all_core_r95"):
            x = r[key]
            print(f"{name:8s} {key:17s} recall {x['recall']:.4f}  qps {x['qps']:9.1f}  p50 {x['p50_ms']:7.3f} ms"
                  f"  p99 {x['p99_ms']:7.3f} ms  {dict((k, v) for k, v in x.items() if k in ('ef', 'nprobes', 'refine', 'index'))}")
    h = o["hybrid"]
    print(f"ours hybrid (RRF with BM25, ef {o['r95']['ef']}): qps {h['qps']:.1f}  p50 {h['p50_ms']:.3f} ms  p99 {h['p99_ms']:.3f} ms")
    result = {
        "n": n, "dim": d, "files": files, "queries": nq, "threads_all": threads_all,
        "ours": o, "lancedb": l,
        "ratios": {
            "qps_r95_vs_lancedb": o["r95"]["qps"] / l["r95"]["qps"],
            "qps_r95_all_core_vs_lancedb": o["all_core_r95"]["qps"] / l["all_core_r95"]["qps"],
            "recall_default_minus_lancedb": o["default"]["recall"] - l["default"]["recall"],
            "p99_latency_vs_lancedb": o["r95"]["p99_ms"] / l["r95"]["p99_ms"],
        },
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()

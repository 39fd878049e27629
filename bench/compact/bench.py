"""Compaction of 20 small data files of 768-d f16 rows (50,000 each;
--quick: 5,000), ours against LanceDB in one run, and search before and
after against hnswlib.

Ours: _fenwix.compact over a table of 20 files written by TableWriter
(each with its HNSW index). LanceDB: a table made of 20 appends of the same
rows with its vector index, then Table.optimize() (its compact_files and
index update) and create_index (replace), as a LanceDB user rebuilds the
index after compacting. Each compaction runs
in a process of its own, which reports its wall time and its peak resident
memory (VmHWM) less the resident memory just before the call; the merged
file's memory bound is stated as a multiple of one input data file.

Search: single-threaded queries of rows of the table (k = 10, recall
against an exact scan of the f16 values, after a warm-up that loads each
file's index; the first query's time is reported apart), ours before and
after compaction at the default ef_search (each file's own, from the rows
of its graph; each query a whole module call:
table load, listing, search), and hnswlib with all rows in one graph (M 16,
ef_construction 150). The search ratio compares both sides at the recall
bar: each at the smallest ef of one ladder whose recall reaches 0.95 (ours
through ef_search, after compaction). Last line: one JSON object with
"ratios" (ours / the peer's)."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

DIM = 768
FILES = 20
K = 10


def vm_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def measured(fn):
    reset_peak()
    base = vm_kb("VmRSS")
    t0 = time.perf_counter()
    out = fn()
    secs = time.perf_counter() - t0
    return secs, (vm_kb("VmHWM") - base) * 1024, out


def data(rows):
    rng = np.random.default_rng(11)
    centers = rng.standard_normal((64, DIM)).astype(np.float32)
    labels = rng.integers(0, 64, rows)
    v = centers[labels] + 0.6 * rng.standard_normal((rows, DIM)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    # Values exact in f16, so both sides store the same vectors.
    return v.astype(np.float16).astype(np.float32)


def truth(vecs, queries):
    norm = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    qn = norm[queries]
    return np.argsort(-(qn @ norm.T), axis=1)[:, :K]


def recall(found, exact):
    return float(np.mean([len(set(f) & set(e)) / K for f, e in zip(found, exact)]))


# ---- Roles run in child processes ----

def role_ours_write(a):
    import _fenwix as fx
    vecs = np.load(a.vectors)
    per = len(vecs) // FILES
    w = fx.TableWriter(a.root, dim=DIM)
    for f in range(FILES):
        ids = list(range(f * per, (f + 1) * per))
        w.write_batch([f"row {i}" for i in ids], vecs[f * per:(f + 1) * per], extra_columns={"id": ids})
    w.commit()
    return {}


def role_ours_compact(a):
    import _fenwix as fx
    secs, peak, out = measured(lambda: fx.compact(a.root, min_files=2))
    assert out["files_compacted"] == 1, out
    return {"seconds": secs, "peak_rss": peak}


EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256)


def role_ours_search(a):
    import _fenwix as fx
    import pyarrow.parquet as pq
    vecs = np.load(a.vectors)
    queries = np.load(a.queries)
    # Row ids of the table's rows by (file, row), through the id column.
    ids = {}
    # The first search of a process loads each file's index into the search
    # cache; the timed queries run against a warm cache, as hnswlib's run
    # against a built graph.
    t0 = time.perf_counter()
    fx.search(a.root, vecs[queries[0]].tolist(), top_k=K)
    first_s = time.perf_counter() - t0
    for q in queries[1:10]:
        fx.search(a.root, vecs[q].tolist(), top_k=K)

    def run(**kw):
        found, t = [], 0.0
        for q in queries:
            qv = vecs[q].tolist()
            t0 = time.perf_counter()
            hits = fx.search(a.root, qv, top_k=K, **kw)
            t += time.perf_counter() - t0
            row = []
            for h in hits:
                if h["file"] not in ids:
                    ids[h["file"]] = pq.read_table(h["file"].removeprefix("file://"),
                                                   columns=["id"]).column(0).to_pylist()
                row.append(ids[h["file"]][h["row_id"]])
            found.append(row)
        return {"qps": len(queries) / t, "found": found}

    out = run()
    out["first_query_s"] = first_s
    # The same ef ladder as hnswlib's, when asked: each side is then timed at
    # the smallest ef that reaches the recall bar.
    if a.sweep:
        exact = np.load(a.exact)
        for ef in EFS:
            r = run(ef_search=ef)
            r["ef"] = ef
            r["recall"] = recall(r.pop("found"), exact)
            out["swept"] = r
            if r["recall"] >= 0.95:
                break
    return out


def role_lance_setup(a):
    import lancedb
    import pyarrow as pa
    vecs = np.load(a.vectors).astype(np.float16)
    per = len(vecs) // FILES
    db = lancedb.connect(a.root)
    tbl = None
    for f in range(FILES):
        s = slice(f * per, (f + 1) * per)
        arr = pa.FixedSizeListArray.from_arrays(pa.array(vecs[s].reshape(-1), type=pa.float16()), DIM)
        t = pa.table({"id": pa.array(range(f * per, (f + 1) * per), pa.int64()),
                      "text": pa.array([f"row {i}" for i in range(f * per, (f + 1) * per)]), "vector": arr})
        if tbl is None:
            tbl = db.create_table("t", data=t)
            tbl.create_index(metric="cosine", vector_column_name="vector")
        else:
            tbl.add(t)
    return {"fragments": fragments(tbl)}


def fragments(tbl):
    stats = tbl.stats()
    frag = stats["fragment_stats"] if isinstance(stats, dict) else stats.fragment_stats
    return frag["num_fragments"] if isinstance(frag, dict) else frag.num_fragments


def role_lance_compact(a):
    import lancedb
    tbl = lancedb.connect(a.root).open_table("t")

    def run():
        # optimize() is LanceDB's compact_files (and its index update); the
        # index is then rebuilt over the compacted table.
        tbl.optimize()
        tbl.create_index(metric="cosine", vector_column_name="vector", replace=True)
        return fragments(tbl)

    secs, peak, after = measured(run)
    return {"seconds": secs, "peak_rss": peak, "fragments": after}


ROLES = {"ours-write": role_ours_write, "ours-compact": role_ours_compact,
         "ours-search": role_ours_search, "lance-setup": role_lance_setup,
         "lance-compact": role_lance_compact}


def child(python, path, role, **kw):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    cmd = [python, os.path.abspath(__file__), "--role", role]
    for k, v in kw.items():
        if v is True:
            cmd.append(f"--{k.replace('_', '-')}")
        else:
            cmd += [f"--{k.replace('_', '-')}", str(v)]
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def hnswlib_search(vecs, queries, exact):
    import hnswlib
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=len(vecs), M=16, ef_construction=150, random_seed=1)
    index.add_items(vecs, np.arange(len(vecs)))
    index.set_num_threads(1)
    for ef in EFS:
        index.set_ef(ef)
        t0 = time.perf_counter()
        found = [index.knn_query(vecs[q:q + 1], k=K)[0][0].tolist() for q in queries]
        t = time.perf_counter() - t0
        r = recall(found, exact)
        if r >= 0.95:
            return {"ef": ef, "recall": r, "qps": len(queries) / t}
    return {"ef": ef, "recall": r, "qps": len(queries) / t}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--role")
    ap.add_argument("--root")
    ap.add_argument("--vectors")
    ap.add_argument("--queries")
    ap.add_argument("--exact")
    ap.add_argument("--sweep", action="store_true")
    ap.add_argument("--ours-python", default=sys.executable)
    ap.add_argument("--ours-path", default="")
    a = ap.parse_args()
    if a.role:
        print(json.dumps(ROLES[a.role](a)))
        return

    per_file = 5_000 if a.quick else 50_000
    rows = per_file * FILES
    work = tempfile.mkdtemp(prefix="bench-compact-")
    vecs = data(rows)
    vpath = os.path.join(work, "vectors.npy")
    np.save(vpath, vecs)
    rng = np.random.default_rng(5)
    queries = rng.choice(rows, 200 if a.quick else 500, replace=False)
    qpath = os.path.join(work, "queries.npy")
    np.save(qpath, queries)
    exact = truth(vecs, queries)
    epath = os.path.join(work, "exact.npy")
    np.save(epath, exact)

    ours_root = os.path.join(work, "ours")
    py, path = a.ours_python, a.ours_path
    t0 = time.perf_counter()
    child(py, path, "ours-write", root=ours_root, vectors=vpath)
    write_s = time.perf_counter() - t0
    data_dir = os.path.join(ours_root, "data")
    inputs = [os.path.getsize(os.path.join(data_dir, f)) for f in os.listdir(data_dir)]
    before = child(py, path, "ours-search", root=ours_root, vectors=vpath, queries=qpath)
    ours = child(py, path, "ours-compact", root=ours_root)
    merged = max(os.path.getsize(os.path.join(data_dir, f)) for f in os.listdir(data_dir)
                 if f.startswith("compacted-"))
    after = child(py, path, "ours-search", root=ours_root, vectors=vpath, queries=qpath,
                  exact=epath, sweep=True)

    lance_root = os.path.join(work, "lance")
    lance_setup = child(sys.executable, "", "lance-setup", root=lance_root, vectors=vpath)
    lance = child(sys.executable, "", "lance-compact", root=lance_root)
    peer = hnswlib_search(vecs, queries, exact)

    swept = after["swept"]
    r_before = recall(before["found"], exact)
    r_after = recall(after["found"], exact)
    one_file = max(inputs)
    report = {
        "bench": "compact",
        "quick": a.quick,
        "files": FILES,
        "rows": rows,
        "dim": DIM,
        "write_s": round(write_s, 2),
        "input_file_bytes": one_file,
        "merged_file_bytes": merged,
        "ours_compact_s": round(ours["seconds"], 3),
        "ours_peak_rss_bytes": ours["peak_rss"],
        "ours_peak_rss_vs_input_file": round(ours["peak_rss"] / one_file, 2),
        "ours_peak_rss_vs_merged_file": round(ours["peak_rss"] / merged, 2),
        "lancedb_fragments_before": lance_setup["fragments"],
        "lancedb_fragments_after": lance["fragments"],
        "lancedb_compact_s": round(lance["seconds"], 3),
        "lancedb_peak_rss_bytes": lance["peak_rss"],
        "search_before": {"recall": round(r_before, 4), "qps": round(before["qps"], 1),
                          "first_query_s": round(before["first_query_s"], 3)},
        "search_after": {"recall": round(r_after, 4), "qps": round(after["qps"], 1),
                         "first_query_s": round(after["first_query_s"], 3)},
        "search_after_at_recall_bar": {"ef": swept["ef"], "recall": round(swept["recall"], 4),
                                       "qps": round(swept["qps"], 1)},
        "hnswlib_one_graph": {"ef": peer["ef"], "recall": round(peer["recall"], 4),
                              "qps": round(peer["qps"], 1)},
        # Not a bar: ours at the default ef_search (each file's own, from its rows).
        "search_qps_after_default_ef_vs_hnswlib_one_graph": round(after["qps"] / peer["qps"], 3),
        "ratios": {
            "compact_s_vs_lancedb": round(ours["seconds"] / lance["seconds"], 3),
            "peak_rss_vs_lancedb": round(ours["peak_rss"] / max(lance["peak_rss"], 1), 3),
            "search_qps_after_vs_hnswlib_one_graph": round(swept["qps"] / peer["qps"], 3),
            # Defaults on both sides of the compaction: what a user who
            # compacts and changes nothing else sees.
            "recall_after_default_minus_before": round(r_after - r_before, 4),
        },
    }
    print(f"compaction of {FILES} files x {per_file} rows x {DIM} (f16)")
    print(f"  ours    {ours['seconds']:8.2f} s  peak {ours['peak_rss'] / 2**20:8.1f} MiB "
          f"({report['ours_peak_rss_vs_input_file']} x one input file, "
          f"{report['ours_peak_rss_vs_merged_file']} x the merged file)")
    print(f"  lancedb {lance['seconds']:8.2f} s  peak {lance['peak_rss'] / 2**20:8.1f} MiB")
    print(f"  search before: recall {r_before:.3f} {before['qps']:.0f} q/s; after: recall "
          f"{r_after:.3f} {after['qps']:.0f} q/s (default ef), recall {swept['recall']:.3f} "
          f"{swept['qps']:.0f} q/s (ef {swept['ef']}); hnswlib one graph (ef {peer['ef']}): "
          f"recall {peer['recall']:.3f} {peer['qps']:.0f} q/s")
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()

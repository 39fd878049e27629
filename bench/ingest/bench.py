"""Runs bench_ingest (our writer) and LanceDB on the same rows, batch sizes
1,000 and 10,000, and prints one JSON object as the last line.

Both sides start from the same rows in memory (texts, ids, 768-d vectors
whose values are exact in f16; LanceDB gets them as an f16 vector column, we
as f32 values stored in f16) and are timed from opening the table to the end
of the last step: for us every write (data file with its HNSW index, stored)
and the commit; for LanceDB create_table with the first batch, add of each
further batch, and create_index (its default vector index, IVF-PQ) with the
cosine metric. Bytes are the sizes of all files below each table's directory.
"ours_profile" times the steps of one write separately (up to 10 batches):
the Parquet encoding, the index section (HNSW build and snapshot), the
whole data file, the column statistics and the store put.
"""
import argparse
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen import generate  # noqa: E402


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def lance_run(texts, vecs, batch, path):
    dim = vecs.shape[1]
    v16 = vecs.astype(np.float16)
    tables = []
    for s in range(0, len(texts), batch):
        n = min(batch, len(texts) - s)
        arr = pa.FixedSizeListArray.from_arrays(pa.array(v16[s:s + n].reshape(-1), type=pa.float16()), dim)
        tables.append(pa.table({"id": pa.array(range(s, s + n), pa.int64()),
                                "text": pa.array(texts[s:s + n]), "vector": arr}))
    shutil.rmtree(path, ignore_errors=True)
    t0 = time.perf_counter()
    db = lancedb.connect(path)
    tbl = db.create_table("t", data=tables[0])
    for t in tables[1:]:
        tbl.add(t)
    t1 = time.perf_counter()
    tbl.create_index(metric="cosine", vector_column_name="vector")
    t2 = time.perf_counter()
    assert tbl.count_rows() == len(texts)
    index = [str(getattr(i, "index_type", i)) for i in tbl.list_indices()]
    return {"seconds": t2 - t0, "add_s": t1 - t0, "index_s": t2 - t1,
            "rows_per_s": len(texts) / (t2 - t0), "bytes": dir_bytes(path), "index": index}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    rows, dim = (20_000 if a.quick else 100_000), 768
    texts, vecs = generate(rows, dim)
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        with open(f"{tmp}/texts.txt", "w") as f:
            f.write("\n".join(texts) + "\n")
        vecs.tofile(f"{tmp}/vectors.f32")
        for batch in (1000, 10_000):
            p = subprocess.run([a.bin, "--texts", f"{tmp}/texts.txt", "--vectors", f"{tmp}/vectors.f32",
                                "--rows", str(rows), "--dim", str(dim), "--batch", str(batch),
                                "--out", f"{tmp}/ours"], capture_output=True, text=True)
            if p.returncode != 0:
                sys.exit(p.stderr)
            ours = json.loads(p.stdout.strip().splitlines()[-1])
            shutil.rmtree(f"{tmp}/ours", ignore_errors=True)
            lance = lance_run(texts, vecs, batch, f"{tmp}/lance")
            shutil.rmtree(f"{tmp}/lance", ignore_errors=True)
            prof = subprocess.run([a.bin, "--texts", f"{tmp}/texts.txt", "--vectors",
                                   f"{tmp}/vectors.f32", "--rows", str(rows), "--dim", str(dim),
                                   "--batch", str(batch), "--out", f"{tmp}/prof", "--profile"],
                                  capture_output=True, text=True)
            shutil.rmtree(f"{tmp}/prof", ignore_errors=True)
            profile = json.loads(prof.stdout.strip().splitlines()[-1]) if prof.returncode == 0 else None
            runs[str(batch)] = {
                "ours_profile": profile,
                "ours": ours,
                "lancedb": lance,
                "rows_per_s_vs_lancedb": ours["rows_per_s"] / lance["rows_per_s"],
                "bytes_vs_lancedb": ours["bytes"] / lance["bytes"],
            }
    result = {
        "bench": "ingest",
        "quick": a.quick,
        "rows": rows,
        "dim": dim,
        "precision": "f16",
        "lancedb_version": lancedb.__version__,
        "cpus": os.cpu_count(),
        "load_average": os.getloadavg()[0],
        "runs": runs,
        # The less favourable of the two batch sizes.
        "ratios": {
            "rows_per_s_vs_lancedb": min(r["rows_per_s_vs_lancedb"] for r in runs.values()),
            "bytes_vs_lancedb": max(r["bytes_vs_lancedb"] for r in runs.values()),
        },
        "bar": {"rows_per_s_vs_lancedb_min": 1.0},
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()

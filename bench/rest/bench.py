"""Commits per second through one Iceberg REST catalog service, ours against
pyiceberg's own REST client, in one run: each commit appends one small data
file (the same rows for both) to a table of the service. One writer, then
four writers in four processes on one table. The service is the test peer
(pyiceberg's SQL catalog on SQLite behind the REST routes), run as its own
process. Reports the share of commits that needed a retry (answers 409 the
service gave per landed commit) and checks that every commit landed: the
final row count equals the commits times the rows per file.
Last line: one JSON object with "ratios" (ours / pyiceberg)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np
import pyarrow as pa

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fenwix-catalog", "tests"))

ROWS, DIM = 20, 16


def batch(seed):
    rng = np.random.default_rng(seed)
    vecs = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    texts = [f"row {seed}-{i}" for i in range(ROWS)]
    return texts, vecs


def ours_worker(url, root, me, n):
    import _fenwix as fx
    o = {"catalog": "rest", "rest_uri": url}
    for i in range(n):
        texts, vecs = batch(me * 100000 + i)
        while True:  # a commit whose five attempts all met 409 is written again
            w = fx.TableWriter(root, dim=DIM, precision="f32", catalog_opts=o)
            w.write_batch(texts, vecs.tolist(), extra_columns={"doc": texts})
            try:
                w.commit()
                break
            except ValueError as e:
                if "retries exhausted" not in str(e):
                    raise
                print("exhausted", file=sys.stderr, flush=True)


def theirs_worker(url, name, me, n):
    from pyiceberg.catalog.rest import RestCatalog
    from pyiceberg.exceptions import CommitFailedException
    cat = RestCatalog("peer", uri=url)
    for i in range(n):
        texts, vecs = batch(me * 100000 + i)
        t = pa.table({"text": texts, "doc": texts,
                      "embedding": pa.array([v.tobytes() for v in vecs], pa.binary(DIM * 4))})
        while True:  # pyiceberg leaves the retry to its caller
            tbl = cat.load_table(("default", name))
            try:
                tbl.append(t)
                break
            except CommitFailedException:
                time.sleep(0.01)


def stats(url):
    with urllib.request.urlopen(url + "/v1/stats") as r:
        return json.loads(r.read())


def run(kind, url, target, writers, per_writer):
    before = stats(url)
    args = [sys.executable, __file__, "--worker", kind, url, target]
    t0 = time.perf_counter()
    procs = [subprocess.Popen(args + [str(me), str(per_writer)], env=os.environ) for me in range(writers)]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit(f"{kind} writer failed")
    secs = time.perf_counter() - t0
    after = stats(url)
    commits = after["commits"] - before["commits"]
    conflicts = after["conflicts"] - before["conflicts"]
    return {"commits": commits, "seconds": round(secs, 3),
            "commits_per_s": round(writers * per_writer / secs, 2),
            "retry_share": round(conflicts / max(commits, 1), 3)}


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        kind, url, target, me, n = sys.argv[2:7]
        (ours_worker if kind == "ours" else theirs_worker)(url, target, int(me), int(n))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    single, per4 = (40, 10) if a.quick else (200, 50)
    work = tempfile.mkdtemp(prefix="fenwix-bench-rest-")
    peer = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "fenwix-catalog", "tests",
                                                          "rest_peer.py"), os.path.join(work, "peer")],
                            stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{peer.stdout.readline().strip()}"
    try:
        from pyiceberg.catalog.rest import RestCatalog
        from pyiceberg.schema import Schema
        from pyiceberg.types import FixedType, NestedField, StringType
        import _fenwix as fx
        cat = RestCatalog("peer", uri=url)
        schema = Schema(NestedField(1, "text", StringType()), NestedField(2, "doc", StringType()),
                        NestedField(3, "embedding", FixedType(DIM * 4)))
        results = {}
        for label, writers, n in (("1_writer", 1, single), ("4_writers", 4, per4)):
            root = os.path.join(work, f"ours-{label}")
            name = f"theirs_{label}"
            cat.create_namespace_if_not_exists("default")
            ours = run("ours", url, root, writers, n)
            ours_rows = fx.info(root, catalog_opts={"catalog": "rest", "rest_uri": url})["rows"]
            ours["lost"] = writers * n * ROWS - ours_rows
            cat.drop_table(("default", "table"))  # the next phase makes a new one
            cat.create_table(("default", name), schema, location=f"file://{work}/{name}")
            theirs = run("theirs", url, name, writers, n)
            theirs_rows = cat.load_table(("default", name)).scan().to_arrow().num_rows
            theirs["lost"] = writers * n * ROWS - theirs_rows
            results[label] = {"ours": ours, "pyiceberg": theirs}
            print(f"{label}: ours {ours['commits_per_s']} commits/s (retries {ours['retry_share']}), "
                  f"pyiceberg {theirs['commits_per_s']} commits/s (retries {theirs['retry_share']})",
                  file=sys.stderr)
    finally:
        peer.terminate()
        peer.wait()
    one, four = results["1_writer"], results["4_writers"]
    results["ratios"] = {
        "commits_per_s_vs_pyiceberg": round(one["ours"]["commits_per_s"] / one["pyiceberg"]["commits_per_s"], 3),
        "commits_per_s_4_writers_vs_pyiceberg":
            round(four["ours"]["commits_per_s"] / four["pyiceberg"]["commits_per_s"], 3)}
    print(json.dumps(results))


if __name__ == "__main__":
    main()

"""Costs that must not grow with a table's history, ours against LanceDB.

On S3 (the project's moto server behind a latency proxy of this bench's own:
20 ms added to every request, requests counted, loopback only), both sides
get the same 50-row batches of 384-d vectors with a text column:
- appends: one append per commit, timed (and its requests counted) near 10,
  200 and (full run) 1,000 commits. Ours: a TableWriter opened on the table,
  write_batch, commit (a whole append from a process's point of view);
  LanceDB: Table.add on the open table.
- cold search: the first search of a fresh process with an empty disk cache
  over a table of 1,000 files (quick: written 10 to a commit; full: the
  1,000-commit table), k 10; a fresh process over a warm disk cache apart.
  LanceDB's table of the same rows gets its vector index (create_index)
  before it is searched.
- warm search after an append: a process that has searched the table
  searches again after another process appended one batch; against its own
  warm search.
Locally: 20 files whose index sections are 2.5 times the search cache
budget (FENWIX_SEARCH_CACHE_BYTES) searched round robin, against a budget
that holds them all.

Every measured step runs in a process of its own. Last line: one JSON object
with "ratios"."""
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy import LatencyProxy, requests_so_far  # noqa: E402

DIM = 384
ROWS = 50
K = 10
OURS_BUCKET = "history-ours"
LANCE_BUCKET = "history-lance"


def batch(i):
    rng = np.random.default_rng(1000 + i)
    v = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    texts = [f"note {i}-{j} about topic {(i * ROWS + j) % 97} and item {j}" for j in range(ROWS)]
    return v, texts


def query(i):
    rng = np.random.default_rng(77 + i)
    q = rng.standard_normal(DIM).astype(np.float32)
    return (q / np.linalg.norm(q)).tolist()


def window(c):
    # The five appends that end at commit c.
    return range(max(1, c - 4), c + 1)


# ---- Roles in child processes ----------------------------------------------

def role_ours_appends(a):
    import _fenwix as fx
    out = {}
    for i in range(1, a.commits + 1):
        v, t = batch(i)
        r0 = requests_so_far(a.proxy)
        t0 = time.perf_counter()
        w = fx.TableWriter(a.root, dim=DIM)
        w.write_batch(t, v)
        w.commit()
        out[i] = (time.perf_counter() - t0, requests_so_far(a.proxy) - r0)
    return out


def role_ours_files(a):
    import _fenwix as fx
    n = 0
    for _ in range(a.commits):
        w = fx.TableWriter(a.root, dim=DIM)
        for _ in range(a.per_commit):
            n += 1
            v, t = batch(n)
            w.write_batch(t, v)
        w.commit()
    return {"files": n}


def role_ours_append_one(a):
    import _fenwix as fx
    v, t = batch(a.seed)
    w = fx.TableWriter(a.root, dim=DIM)
    w.write_batch(t, v)
    w.commit()
    return {}


def role_ours_cold(a):
    import _fenwix as fx
    r0 = requests_so_far(a.proxy) if a.proxy else 0
    t0 = time.perf_counter()
    hits = fx.search(a.root, query(a.seed), top_k=K)
    secs = time.perf_counter() - t0
    assert len(hits) == K, hits
    return {"seconds": secs, "requests": (requests_so_far(a.proxy) - r0) if a.proxy else 0}


def role_ours_warm(a):
    import _fenwix as fx

    def timed(i):
        t0 = time.perf_counter()
        hits = fx.search(a.root, query(i), top_k=K)
        assert len(hits) == K
        return time.perf_counter() - t0

    for i in range(3):
        timed(i)
    warm, after = [], []
    for r in range(a.rounds):
        warm.append(statistics.median(timed(10 + r * 5 + j) for j in range(5)))
        subprocess.run([sys.executable, os.path.abspath(__file__), "--role", "ours-append-one",
                        "--root", a.root, "--seed", str(900000 + r)], check=True,
                       stdout=subprocess.DEVNULL)
        after.append(timed(500 + r))
    return {"warm_s": statistics.median(warm), "after_append_s": statistics.median(after)}


def role_ours_local_write(a):
    import _fenwix as fx
    rng = np.random.default_rng(3)
    w = fx.TableWriter(a.root, dim=DIM)
    for f in range(20):
        v = rng.standard_normal((a.rows, DIM)).astype(np.float32)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        w.write_batch([f"row {f}-{j}" for j in range(a.rows)], v)
    w.commit()
    return {}


def role_ours_qps(a):
    import _fenwix as fx
    queries = [query(3000 + i) for i in range(a.queries)]
    for q in queries[:5]:
        fx.search(a.root, q, top_k=K)
    t0 = time.perf_counter()
    for q in queries:
        fx.search(a.root, q, top_k=K)
    return {"qps": len(queries) / (time.perf_counter() - t0)}


def lance_db(a):
    import lancedb
    opts = {"aws_endpoint": f"http://127.0.0.1:{a.proxy}", "allow_http": "true",
            "aws_access_key_id": "testing", "aws_secret_access_key": "testing",
            "aws_region": "us-east-1", "aws_virtual_hosted_style_request": "false"}
    return lancedb.connect(a.root, storage_options=opts)


def lance_table(i, n=1):
    import pyarrow as pa
    vs, ts = [], []
    for k in range(i, i + n):
        v, t = batch(k)
        vs.append(v)
        ts += t
    v = np.concatenate(vs)
    return pa.table({"text": pa.array(ts),
                     "vector": pa.FixedSizeListArray.from_arrays(pa.array(v.reshape(-1)), DIM)})


def role_lance_appends(a):
    db = lance_db(a)
    tbl = db.create_table("t", data=lance_table(1))
    out = {1: (0.0, 0)}
    for i in range(2, a.commits + 1):
        data = lance_table(i)
        r0 = requests_so_far(a.proxy)
        t0 = time.perf_counter()
        tbl.add(data)
        out[i] = (time.perf_counter() - t0, requests_so_far(a.proxy) - r0)
    return out


def role_lance_files(a):
    db = lance_db(a)
    tbl = None
    n = 1
    for _ in range(a.commits):
        data = lance_table(n, a.per_commit)
        n += a.per_commit
        if tbl is None:
            tbl = db.create_table("t", data=data)
        else:
            tbl.add(data)
    return {}


def role_lance_index(a):
    tbl = lance_db(a).open_table("t")
    tbl.create_index(metric="cosine", vector_column_name="vector")
    return {}


def role_lance_cold(a):
    r0 = requests_so_far(a.proxy)
    t0 = time.perf_counter()
    tbl = lance_db(a).open_table("t")
    hits = tbl.search(query(a.seed)).limit(K).to_list()
    secs = time.perf_counter() - t0
    assert len(hits) == K
    return {"seconds": secs, "requests": requests_so_far(a.proxy) - r0}


ROLES = {"ours-appends": role_ours_appends, "ours-files": role_ours_files,
         "ours-append-one": role_ours_append_one, "ours-cold": role_ours_cold,
         "ours-warm": role_ours_warm, "ours-local-write": role_ours_local_write,
         "ours-qps": role_ours_qps, "lance-appends": role_lance_appends,
         "lance-files": role_lance_files, "lance-index": role_lance_index,
         "lance-cold": role_lance_cold}


# ---- The run ---------------------------------------------------------------

def child(python, path, role, env=None, **kw):
    e = dict(env or os.environ)
    if path:
        e["PYTHONPATH"] = path
    cmd = [python, os.path.abspath(__file__), "--role", role]
    for k, v in kw.items():
        cmd += [f"--{k.replace('_', '-')}", str(v)]
    out = subprocess.run(cmd, env=e, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def start_moto(python, root):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([python, os.path.join(root, "s3_test_server.py"), "127.0.0.1", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port


def make_buckets(python, port):
    code = ("import boto3,sys,time\n"
            f"s3=boto3.client('s3',endpoint_url='http://127.0.0.1:{port}',aws_access_key_id='testing',"
            "aws_secret_access_key='testing',region_name='us-east-1')\n"
            "for _ in range(600):\n"
            "    try:\n        s3.list_buckets(); break\n"
            "    except Exception: time.sleep(0.1)\n"
            f"for b in ('{OURS_BUCKET}','{OURS_BUCKET}-files','{LANCE_BUCKET}','{LANCE_BUCKET}-files'):\n"
            "    s3.create_bucket(Bucket=b)\n")
    subprocess.run([python, "-c", code], check=True)


def section_bytes(root):
    # Bytes between the last data page and the Parquet footer: the index
    # (and full-text) sections spliced in by the writer.
    import pyarrow.parquet as pq
    total = 0
    data = os.path.join(root, "data")
    for f in os.listdir(data):
        if not f.endswith(".parquet"):
            continue
        path = os.path.join(data, f)
        md = pq.ParquetFile(path).metadata
        end = 0
        for g in range(md.num_row_groups):
            for c in range(md.row_group(g).num_columns):
                col = md.row_group(g).column(c)
                start = col.dictionary_page_offset or col.data_page_offset
                end = max(end, start + col.total_compressed_size)
        total += os.path.getsize(path) - end - md.serialized_size - 8
    return total


def med(d, keys, part):
    return statistics.median(d[str(k)][part] for k in keys)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--role")
    ap.add_argument("--root")
    ap.add_argument("--proxy", type=int, default=0)
    ap.add_argument("--commits", type=int, default=0)
    ap.add_argument("--per-commit", type=int, default=1)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rows", type=int, default=0)
    ap.add_argument("--queries", type=int, default=0)
    ap.add_argument("--ours-python", default=sys.executable)
    ap.add_argument("--ours-path", default="")
    ap.add_argument("--project", default="")
    a = ap.parse_args()
    if a.role:
        print(json.dumps(ROLES[a.role](a)))
        return

    commits = 200 if a.quick else 1000
    checkpoints = [10, 200] + ([] if a.quick else [1000])
    py, path = a.ours_python, a.ours_path
    work = tempfile.mkdtemp(prefix="bench-history-")
    moto, moto_port = start_moto(py, a.project)
    report = {"bench": "history", "quick": a.quick, "dim": DIM, "rows_per_append": ROWS,
              "latency_ms_per_request": 20, "load_average_at_start": os.getloadavg()}
    try:
        make_buckets(py, moto_port)
        with LatencyProxy(moto_port, 0.020) as proxy:
            env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
                       AWS_ENDPOINT_URL=f"http://127.0.0.1:{proxy.port}", AWS_REGION="us-east-1",
                       NO_PROXY="127.0.0.1")
            for k in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "HTTP_PROXY", "HTTPS_PROXY"):
                env.pop(k, None)
            ours_root = f"s3://{OURS_BUCKET}/t"
            t0 = time.perf_counter()
            ours = child(py, path, "ours-appends", env, root=ours_root, proxy=proxy.port,
                         commits=commits)
            report["ours_appends_total_s"] = round(time.perf_counter() - t0, 1)
            t0 = time.perf_counter()
            lance = child(sys.executable, "", "lance-appends", env, root=f"s3://{LANCE_BUCKET}/db",
                          proxy=proxy.port, commits=commits)
            report["lancedb_appends_total_s"] = round(time.perf_counter() - t0, 1)
            appends = {}
            for c in checkpoints:
                w = window(c)
                appends[str(c)] = {
                    "ours_s": round(med(ours, w, 0), 4), "ours_requests": med(ours, w, 1),
                    "lancedb_s": round(med(lance, w, 0), 4), "lancedb_requests": med(lance, w, 1)}
            report["append_at_commits"] = appends

            if a.quick:
                files_root = f"s3://{OURS_BUCKET}-files/t"
                child(py, path, "ours-files", env, root=files_root, commits=100, per_commit=10)
                lance_root = f"s3://{LANCE_BUCKET}-files/db"
                child(sys.executable, "", "lance-files", env, root=lance_root, proxy=proxy.port,
                      commits=100, per_commit=10)
            else:
                files_root, lance_root = ours_root, f"s3://{LANCE_BUCKET}/db"
            child(sys.executable, "", "lance-index", env, root=lance_root, proxy=proxy.port)
            # Each cold process gets an empty disk cache of its own (index
            # sections of object-store files are kept there across processes);
            # a fresh process over the disk cache the last one left is
            # reported apart.
            cold = []
            for s in range(3):
                fresh = tempfile.mkdtemp(prefix="cache-", dir=work)
                cold.append(child(py, path, "ours-cold", dict(env, XDG_CACHE_HOME=fresh),
                                  root=files_root, proxy=proxy.port, seed=s))
            warm_disk = child(py, path, "ours-cold", dict(env, XDG_CACHE_HOME=fresh),
                              root=files_root, proxy=proxy.port, seed=7)
            lcold = [child(sys.executable, "", "lance-cold", env, root=lance_root, proxy=proxy.port,
                           seed=s) for s in range(3)]
            report["cold_search_1000_files"] = {
                "ours_s": round(statistics.median(c["seconds"] for c in cold), 3),
                "ours_requests": statistics.median(c["requests"] for c in cold),
                "lancedb_s": round(statistics.median(c["seconds"] for c in lcold), 3),
                "lancedb_requests": statistics.median(c["requests"] for c in lcold),
                "ours_new_process_warm_disk_cache_s": round(warm_disk["seconds"], 3),
                "ours_new_process_warm_disk_cache_requests": warm_disk["requests"]}
            warm = child(py, path, "ours-warm", dict(env, XDG_CACHE_HOME=tempfile.mkdtemp(dir=work)),
                         root=files_root, rounds=3)
            report["warm_search"] = {k: round(v, 4) for k, v in warm.items()}

        local = os.path.join(work, "local")
        rows = 2000 if a.quick else 5000
        child(py, path, "ours-local-write", root=local, rows=rows)
        sections = section_bytes(local)
        small = int(sections / 2.5)
        nq = 100 if a.quick else 300
        over = child(py, path, "ours-qps", dict(os.environ, FENWIX_SEARCH_CACHE_BYTES=str(small)),
                     root=local, queries=nq)
        within = child(py, path, "ours-qps",
                       dict(os.environ, FENWIX_SEARCH_CACHE_BYTES=str(sections * 4)),
                       root=local, queries=nq)
        report["local_cache"] = {"index_section_bytes": sections, "small_budget": small,
                                 "qps_over_cache": round(over["qps"], 2),
                                 "qps_in_cache": round(within["qps"], 2)}
        a10, a200 = appends["10"], appends["200"]
        cs = report["cold_search_1000_files"]
        report["ratios"] = {
            "append_s_200_vs_10_commits": round(a200["ours_s"] / a10["ours_s"], 3),
            "append_requests_200_vs_10_commits": round(a200["ours_requests"] / a10["ours_requests"], 3),
            "append_s_vs_lancedb": round(a200["ours_s"] / a200["lancedb_s"], 3),
            "cold_search_s_vs_lancedb": round(cs["ours_s"] / cs["lancedb_s"], 3),
            "warm_search_after_append_s_vs_warm": round(warm["after_append_s"] / warm["warm_s"], 3),
            "search_qps_over_cache_vs_in_cache": round(over["qps"] / within["qps"], 3),
        }
        if not a.quick:
            a1000 = appends["1000"]
            report["ratios_1000"] = {
                "append_s_1000_vs_10_commits": round(a1000["ours_s"] / a10["ours_s"], 3),
                "append_requests_1000_vs_10_commits":
                    round(a1000["ours_requests"] / a10["ours_requests"], 3),
                "append_s_vs_lancedb_at_1000": round(a1000["ours_s"] / a1000["lancedb_s"], 3)}
        report["load_average_at_end"] = os.getloadavg()
    finally:
        moto.terminate()
        moto.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    for c, v in report["append_at_commits"].items():
        print(f"append at {c:>5} commits: ours {v['ours_s']:.3f} s ({v['ours_requests']} requests), "
              f"lancedb {v['lancedb_s']:.3f} s ({v['lancedb_requests']} requests)")
    print(f"cold search at 1,000 files: {report['cold_search_1000_files']}")
    print(f"warm search: {report['warm_search']}")
    print(f"local cache: {report['local_cache']}")
    print(json.dumps(report))


if __name__ == "__main__":
    main()

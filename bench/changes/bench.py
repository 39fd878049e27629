"""The change stream of a range of 10 snapshots over a table of 1,000,000
rows (--quick: 100,000), ours against pyiceberg in one run. Ours:
_fenwix.read_changes between the range's first and last snapshot, which reads
only the files that changed. Peer: pyiceberg reads both snapshots' live rows
(StaticTable scans) and diffs them by row id with pyarrow joins, the brute
force a pyiceberg user writes. The range holds appends only: pyiceberg reads
neither equality deletes nor this system's deletion vectors.

Figures: change rows per second of both; the bytes our process read during
read_changes (/proc/self/io rchar: the local store reads with read(2))
against the bytes of the changed data files. Last line: one JSON object with
"ratios" (ours / pyiceberg's)."""
import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _fenwix as fx


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def metadata_file(root):
    meta = os.path.join(root, "default", "table", "metadata")
    with open(os.path.join(meta, "version-hint.text")) as f:
        return os.path.join(meta, f"v{f.read().strip()}.metadata.json")


def write(root, ids, dim, rng):
    vecs = rng.standard_normal((len(ids), dim)).astype(np.float32)
    w = fx.TableWriter(root, dim=dim, precision="f32")
    w.write_batch([f"row {i}" for i in ids], vecs, extra_columns={"id": [int(i) for i in ids]})
    return w.commit()


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    base_rows = 100_000 if args.quick else 1_000_000
    files = 10
    change_rows = base_rows // 100  # per snapshot of the range
    dim = 8
    repeat = 3
    rng = np.random.default_rng(7)
    work = tempfile.mkdtemp(prefix="bench-changes-")
    root = os.path.join(work, "t")

    t0 = time.perf_counter()
    per = base_rows // files
    for f in range(files):
        start = write(root, np.arange(f * per, (f + 1) * per), dim, rng)
    next_id = base_rows
    end = start
    added = []
    for _ in range(10):
        end = write(root, np.arange(next_id, next_id + change_rows), dim, rng)
        next_id += change_rows
    setup_s = time.perf_counter() - t0

    # The changed files: those the end snapshot lists and the start does not.
    meta = json.load(open(metadata_file(root)))
    from pyiceberg.table import StaticTable
    table = StaticTable.from_metadata(metadata_file(root))
    start_paths = {t.file.file_path for t in table.scan(snapshot_id=start).plan_files()}
    for t in table.scan(snapshot_id=end).plan_files():
        if t.file.file_path not in start_paths:
            added.append(t.file.file_size_in_bytes)
    changed_bytes = sum(added)

    def ours():
        before = rchar()
        raw = fx.read_changes(root, start, end)
        read = rchar() - before
        return pa.ipc.open_file(pa.BufferReader(raw)).read_all(), read

    ours_s, (ours_t, bytes_read) = best(ours, repeat)

    def theirs():
        a = table.scan(snapshot_id=start, selected_fields=("id", "text", "embedding")).to_arrow()
        b = table.scan(snapshot_id=end, selected_fields=("id", "text", "embedding")).to_arrow()
        ins = b.join(a.select(["id"]), keys="id", join_type="left anti")
        dels = a.join(b.select(["id"]), keys="id", join_type="left anti")
        return ins.num_rows + dels.num_rows

    theirs_s, theirs_rows = best(theirs, repeat)

    rows = ours_t.num_rows
    assert rows == theirs_rows == 10 * change_rows, (rows, theirs_rows)
    assert pc.all(pc.equal(ours_t["_change_type"], "insert")).as_py()
    ours_rate = rows / ours_s
    theirs_rate = theirs_rows / theirs_s
    report = {
        "bench": "changes",
        "quick": args.quick,
        "table_rows": base_rows + 10 * change_rows,
        "range_snapshots": 10,
        "change_rows": rows,
        "setup_s": round(setup_s, 2),
        "ours_s": round(ours_s, 4),
        "pyiceberg_diff_s": round(theirs_s, 4),
        "change_rows_per_s": round(ours_rate),
        "pyiceberg_diff_change_rows_per_s": round(theirs_rate),
        "bytes_read": bytes_read,
        "changed_file_bytes": changed_bytes,
        "ratios": {
            "change_rows_per_s_vs_pyiceberg_diff": round(ours_rate / theirs_rate, 2),
            "bytes_read_vs_changed_files": round(bytes_read / changed_bytes, 3),
        },
    }
    print(f"change stream of 10 snapshots over {report['table_rows']} rows: {rows} change rows")
    print(f"  ours      {ours_s * 1e3:9.1f} ms  {ours_rate:12.0f} rows/s  read {bytes_read} bytes "
          f"of {changed_bytes} changed")
    print(f"  pyiceberg {theirs_s * 1e3:9.1f} ms  {theirs_rate:12.0f} rows/s (two scans and a diff)")
    print(json.dumps(report))


if __name__ == "__main__":
    main()

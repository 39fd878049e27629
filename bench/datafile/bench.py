"""Runs bench_datafile (our writer and reader) and pyarrow on the same table,
then prints one JSON object as the last line.

The Parquet part is compared with pyarrow's write_table of the same Arrow
table (the text column and the f16 vector column our writer stores, with the
same field metadata), uncompressed, into memory. Our figure includes turning
the f32 vectors into f16 bytes; pyarrow starts from those bytes. Reading is
compared the same way: our read_vector_parquet (every row, the vectors
decoded to f32) against pyarrow's read_table of the same bytes in memory
(which leaves the vectors as f16 bytes).
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq


def timed(reps, f):
    f()  # warm-up, as on our side
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return statistics.median(t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    rows, dim = 100_000, 768
    hnsw_rows = 10_000 if a.quick else 100_000
    reps = 3 if a.quick else 7
    with tempfile.TemporaryDirectory() as tmp:
        p = subprocess.run([a.bin, "--rows", str(rows), "--dim", str(dim), "--hnsw-rows", str(hnsw_rows),
                            "--reps", str(reps), "--out", tmp], capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit(p.stderr)
        ours = json.loads(p.stdout.strip().splitlines()[-1])
        # The same Parquet write with the data-parallel pool capped at one
        # thread, as pyarrow's write_table runs.
        p1 = subprocess.run([a.bin, "--rows", str(rows), "--dim", str(dim), "--hnsw-rows", "100",
                             "--reps", str(reps), "--threads", "1", "--out", tmp],
                            capture_output=True, text=True)
        if p1.returncode != 0:
            sys.exit(p1.stderr)
        one = json.loads(p1.stdout.strip().splitlines()[-1])
        table = pq.read_table(ours["parquet_path"])
        assert table.num_rows == rows and table.schema.field("embedding").type == pa.binary(dim * 2)

        def write():
            sink = pa.BufferOutputStream()
            pq.write_table(table, sink, compression="none")
            return sink.getvalue()

        pa_bytes = write().size
        pa_write = timed(reps, write)
        data = pa.py_buffer(open(ours["parquet_path"], "rb").read())
        pa_read = timed(reps, lambda: pq.read_table(pa.BufferReader(data)))

    result = {
        "bench": "datafile",
        "quick": a.quick,
        "rows": rows,
        "dim": dim,
        "precision": "f16",
        "reps": reps,
        "threads": ours["threads"],
        "ours": {
            "parquet_write_s": ours["parquet_write_s"],
            "parquet_write_1thread_s": one["parquet_write_s"],
            "parquet_bytes": ours["parquet_bytes"],
            "parquet_read_s": ours["parquet_read_s"],
            "parquet_read_per_row_vectors_s": ours["parquet_read_per_row_vectors_s"],
            "whole_file_rows": ours["hnsw_rows"],
            "whole_file_write_s": ours["whole_file_write_s"],
            "whole_file_parquet_part_s": ours["whole_file_parquet_part_s"],
            "whole_file_bytes": ours["whole_file_bytes"],
            "open_and_load_index_s": ours["open_and_load_index_s"],
        },
        "pyarrow": {
            "version": pa.__version__,
            "write_table_s": pa_write,
            "write_table_bytes": pa_bytes,
            "read_table_s": pa_read,
        },
        "ratios": {
            "parquet_write_s_vs_pyarrow": ours["parquet_write_s"] / pa_write,
            "parquet_write_1thread_s_vs_pyarrow": one["parquet_write_s"] / pa_write,
            "parquet_read_s_vs_pyarrow": ours["parquet_read_s"] / pa_read,
            "parquet_bytes_vs_pyarrow": ours["parquet_bytes"] / pa_bytes,
        },
        "bar": {"parquet_write_s_vs_pyarrow_max": 1.2, "parquet_read_s_vs_pyarrow_max": 1.2},
    }
    print(json.dumps(result))


if __name__ == "__main__":
    main()

"""Crafted index sections, made here byte by byte (not by our writer), inside
Parquet files written by pyarrow: the reader must refuse them with an error,
within a small multiple of the file's size in address space (run under
`ulimit -v`), and never hand out row ids that are not rows of the file.
"""
import json
import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_datafile"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")

# Address space a reader may use beyond the process's fixed share, in
# multiples of the file's size.
MULTIPLE = 10


def u64(*v):
    return struct.pack(f"<{len(v)}Q", *v)


def seq_u64(v):
    return u64(len(v)) + np.asarray(v, "<u8").tobytes()


def seq_f32(v):
    return u64(len(v)) + np.asarray(v, "<f4").tobytes()


def data_file(tmp_path, name, rows, dim, kind, blob):
    """pyarrow's Parquet file of `rows` f32 vectors with one index section
    (found through the trailer before the footer) holding `blob`."""
    vecs = np.arange(rows * dim, dtype=np.float32).reshape(rows, dim)
    table = pa.table({"emb": pa.array([r.tobytes() for r in vecs], pa.binary(4 * dim))},
                     metadata={"fenwix.precision": "f32"})
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink, compression="none")
    p = sink.getvalue().to_pybytes()
    footer_start = len(p) - 8 - struct.unpack("<I", p[-8:-4])[0]
    centroid = np.zeros(dim + 1, "<f4").tobytes()  # the centroid and the radius
    header = (b"FNWX" + struct.pack("<HHIBB2x", 1, kind, dim, 0, 1)
              + u64(rows, 64, len(centroid), 64 + len(centroid), len(blob)) + bytes(8))
    assert len(header) == 64
    body = header + centroid + blob
    trailer = u64(footer_start, len(body) + 24) + struct.pack("<HH", 1, kind) + b"FNWX"
    out = tmp_path / name
    out.write_bytes(p[:footer_start] + body + trailer + p[footer_start:])
    return out


def inspect(path, limit_kb=None):
    cmd = f"exec {TOOL} inspect {path} emb"
    if limit_kb:
        cmd = f"ulimit -v {limit_kb} && " + cmd
    p = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True)
    assert p.returncode == 0, (p.returncode, p.stderr[-2000:])
    return json.loads(p.stdout)


def hnsw_blob(n, m, lists, dim=1):
    """An HNSW snapshot of n nodes on layer 0 only (row id i, a zero vector
    of dim values) whose lists are `lists` (node -> ids)."""
    parts = [u64(m, 10, 0), bytes([1]), struct.pack("<I", dim), seq_u64(range(n)),
             seq_f32(np.zeros(n * dim)), u64(n)]
    for i in range(n):
        parts += [u64(1), seq_u64(lists.get(i, []))]
    parts += [seq_u64([0] * n), bytes([1]), u64(0), u64(0)]
    return b"".join(parts)


def ivf_blob(lists, dim=2):
    """An IVF-PQ blob of len(lists) lists, pq_m 1 over dim values, two
    sub-codebook centroids, code 0 for every row."""
    nlist = len(lists)
    parts = [u64(nlist, 1, 1, 2, 0, dim), bytes([1]), seq_f32(np.zeros(nlist * dim)),
             u64(1, 2, dim), u64(1), u64(2), seq_f32([0.0] * dim), seq_f32([1.0] * dim), u64(nlist)]
    parts += [seq_u64(l) for l in lists]
    parts.append(u64(nlist))
    parts += [u64(len(l)) + bytes(len(l)) for l in lists]
    parts.append(bytes([0]))
    return b"".join(parts)


@pytest.fixture(scope="module")
def fixed_kb(tmp_path_factory):
    """Address space of the reader on a tiny valid file: libraries, stacks."""
    tmp = tmp_path_factory.mktemp("base")
    f = data_file(tmp, "tiny.parquet", 3, 1, 0, hnsw_blob(3, 4, {0: [1, 2], 1: [0], 2: [0]}))
    r = inspect(f)
    assert r["checked"] is None, r
    return r["vm_peak_kb"]


def limit_for(path, fixed_kb):
    return fixed_kb + MULTIPLE * (path.stat().st_size // 1024 + 1)


def test_hnsw_lists_cannot_ask_for_memory_beyond_the_file(tmp_path, fixed_kb):
    # 30,000 nodes, node 0 linked to all others (m allows 2m entries), the
    # rest to nothing: 1.5 MB of blob, whose lists held at the longest
    # list's stride would need 3.6 GB.
    n = 30000
    crafted = data_file(tmp_path, "crafted.parquet", n, 1, 0, hnsw_blob(n, n, {0: range(1, n)}))
    r = inspect(crafted, limit_for(crafted, fixed_kb))
    assert "corrupt HNSW graph: neighbor lists of up to 29999 entries" in r["columns"]["emb"]["index_error"]
    assert "corrupt HNSW graph" in r["checked"]

    # A graph whose lists are as full as construction leaves them loads in
    # the same multiple of its own size.
    full = {i: [(i + k) % n for k in range(1, 33)] for i in range(n)}
    valid = data_file(tmp_path, "valid.parquet", n, 1, 0, hnsw_blob(n, 16, full))
    r = inspect(valid, limit_for(valid, fixed_kb))
    assert r["columns"]["emb"]["entries"] == n and r["checked"] is None, r


@pytest.mark.parametrize("lists,message", [
    ([[0, 1], [2, 10**12]], "list 1 holds row id 1000000000000, but the index has 4 rows"),
    ([[0, 1], [2, 2]], "row id 2 appears twice (again in list 1)"),
    ([[0, 1], [2, 4]], "list 1 holds row id 4"),
])
def test_ivf_pq_row_ids_must_be_rows_of_the_file(tmp_path, fixed_kb, lists, message):
    f = data_file(tmp_path, "ivf.parquet", 4, 2, 1, ivf_blob(lists))
    r = inspect(f, limit_for(f, fixed_kb))
    assert message in r["columns"]["emb"]["index_error"]
    assert message in r["checked"]


def test_ivf_pq_many_lists_stay_within_the_bound(tmp_path, fixed_kb):
    # 120,000 lists of one row each: containers per list cost more than the
    # 25 bytes each takes in the blob, still a small multiple of the file.
    n = 120000
    f = data_file(tmp_path, "ivf_many.parquet", n, 2, 1, ivf_blob([[i] for i in range(n)]))
    r = inspect(f, limit_for(f, fixed_kb))
    assert r["columns"]["emb"]["entries"] == n and r["checked"] is None, r
    good = data_file(tmp_path, "ivf_good.parquet", 4, 2, 1, ivf_blob([[0, 3], [1, 2]]))
    assert inspect(good)["checked"] is None

"""Outside readers (pyarrow, duckdb, numpy) check the data files we write.

The C++ tool fenwix_datafile writes files from an Arrow IPC batch and raw f32
vectors and reports what our own reader finds; pyarrow and duckdb then read
the same bytes.
"""
import json
import os
import struct
import subprocess
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_datafile"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")


def run(*args):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    assert p.returncode in (0, 1), p.stderr
    return json.loads(p.stdout)


def sample_batch(n):
    return pa.record_batch(
        [
            pa.array(range(n), pa.int64()),
            pa.array([None if i % 4 == 3 else f"row {i} é" for i in range(n)], pa.string()),
            pa.array([i * 0.25 for i in range(n)], pa.float32()),
        ],
        schema=pa.schema(
            [
                pa.field("id", pa.int64(), nullable=False, metadata={"note": "kept"}),
                pa.field("text", pa.string()),
                pa.field("score", pa.float32()),
            ],
            metadata={"origin": "test"},
        ),
    )


def save_batch(tmp, batch, name="batch.arrow"):
    path = tmp / name
    with ipc.new_file(path, batch.schema) as w:
        w.write_batch(batch)
    return path


def save_vectors(tmp, vecs, name="v.f32"):
    path = tmp / name
    np.ascontiguousarray(vecs, dtype=np.float32).tofile(path)
    return path


def vectors(n, dim, seed=0):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal((n, dim)).astype(np.float32)
    if n and dim >= 4:
        # Values at the edges of half precision: overflow, ties, subnormals.
        v[0, :4] = [65520.0, 1.0 + 2.0**-11, 2.0**-25, -(2.0**-14) * 1.5]
    return v


def to_f16(a):
    with np.errstate(over="ignore"):  # 65520 and above overflow to infinity, on purpose
        return np.asarray(a, np.float32).astype("<f2")


def stored_bytes(vecs, precision):
    if precision == "f32":
        return [row.astype("<f4").tobytes() for row in vecs]
    if precision == "f16":
        return [to_f16(row).tobytes() for row in vecs]
    out = []
    for row in vecs:  # the i8 rule, in f32 arithmetic
        lo, hi = np.float32(row.min()), np.float32(row.max())
        rng_ = np.float32(hi - lo)
        scale = np.float32(1.0) if rng_ == 0 else np.float32(rng_ / np.float32(254.0))
        offset = np.float32(np.float32(-128.0) - np.float32(lo / scale))
        q = np.float32(offset + (row / scale).astype(np.float32))
        q = np.where(q >= 0, np.floor(q + 0.5), np.ceil(q - 0.5))  # halves away from zero
        out.append(np.clip(q, -128, 127).astype(np.int8).tobytes())
    return out


@pytest.mark.parametrize("precision,width", [("f32", 4), ("f16", 2), ("i8", 1)])
def test_pyarrow_and_duckdb_read_vector_parquet(tmp_path, precision, width):
    n, dim = 37, 8
    batch = sample_batch(n)
    vecs = vectors(n, dim)
    out = tmp_path / "f.parquet"
    res = run("parquet", "--batch", save_batch(tmp_path, batch), "--vectors", save_vectors(tmp_path, vecs),
              "--column", "emb", "--dim", dim, "--metric", "dotproduct", "--precision", precision,
              "--modality", "image", "--extra", "fenwix.dim=99", "--extra", "z=last", "--out", out)
    assert res == {"record_count": n}

    f = pq.ParquetFile(out)
    schema = f.schema_arrow
    assert schema.names == ["id", "text", "score", "emb"]
    assert [schema.field(i).metadata[b"PARQUET:field_id"] for i in range(4)] == [b"1", b"2", b"3", b"4"]
    pschema = duckdb.connect().execute(
        f"select name, field_id, type_length from parquet_schema('{out}')").fetchall()
    assert pschema[0][0] == "arrow_schema"
    assert [(r[0], r[1]) for r in pschema[1:]] == [("id", 1), ("text", 2), ("score", 3), ("emb", 4)]
    assert int(pschema[4][2]) == dim * width
    assert schema.field("id").metadata[b"note"] == b"kept"
    assert schema.metadata[b"origin"] == b"test"
    emb = schema.field("emb")
    assert emb.type == pa.binary(dim * width) and not emb.nullable
    assert schema.field("text").nullable and not schema.field("id").nullable
    assert emb.metadata[b"fenwix.dim"] == str(dim).encode()
    assert emb.metadata[b"fenwix.metric"] == b"dotproduct"
    assert emb.metadata[b"fenwix.precision"] == precision.encode()
    assert emb.metadata[b"fenwix.modality-emb"] == b"image"
    assert f.metadata.num_row_groups == 1
    assert f.metadata.row_group(0).column(3).compression == "UNCOMPRESSED"

    table = f.read()
    for name in ("id", "text", "score"):
        assert table.column(name).to_pylist() == batch.column(name).to_pylist()
    got = table.column("emb").to_pylist()
    assert got == stored_bytes(vecs, precision)

    con = duckdb.connect()
    rows = con.execute(f"select id, text, score, emb from read_parquet('{out}') order by id").fetchall()
    assert [r[0] for r in rows] == list(range(n))
    assert [r[1] for r in rows] == batch.column("text").to_pylist()
    assert [bytes(r[3]) for r in rows] == got
    kv = con.execute(f"select key, value from parquet_kv_metadata('{out}')").fetchall()
    keys = [bytes(k).decode() for k, _ in kv]
    assert keys == ["fenwix.format_version", "fenwix.precision", "fenwix.metric", "fenwix.record_count",
                    "fenwix.vector_column", "fenwix.dim", "fenwix.dim", "z", "ARROW:schema"]
    values = [bytes(v).decode() for _, v in kv[:-1]]
    assert values == ["1", precision, "dotproduct", str(n), "emb", str(dim), "99", "last"]


def test_f16_bytes_equal_numpy_float16(tmp_path):
    special = np.array([1.0, 65519.0, 65520.0, -65520.0, 1e9, 2.0**-24, 2.0**-25, 2.0**-25 * 1.5,
                        1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11, -0.0, 0.1, np.inf, -np.inf], np.float32)
    rng = np.random.default_rng(7)
    rand = (rng.standard_normal(4096) * np.exp(rng.uniform(-20, 12, 4096))).astype(np.float32)
    allv = np.concatenate([special, rand])
    dim = 2
    allv = allv[: len(allv) // dim * dim].reshape(-1, dim)
    out = tmp_path / "f16.parquet"
    run("parquet", "--rows", len(allv), "--vectors", save_vectors(tmp_path, allv), "--column", "v",
        "--dim", dim, "--metric", "cosine", "--precision", "f16", "--out", out)
    got = b"".join(pq.read_table(out).column("v").to_pylist())
    assert got == to_f16(allv).tobytes()
    assert got[:2] == b"\x00\x3c" and got[4:6] == b"\x00\x7c"


def test_i8_codes_match_the_rule(tmp_path):
    vecs = np.array([[0.0, 1.0, 2.0], [5.0, 5.0, 5.0], [-1.0, 0.0, 1.0]], np.float32)
    out = tmp_path / "i8.parquet"
    run("parquet", "--rows", 3, "--vectors", save_vectors(tmp_path, vecs), "--column", "v", "--dim", 3,
        "--metric", "euclidean", "--precision", "i8", "--out", out)
    codes = [list(struct.unpack("3b", b)) for b in pq.read_table(out).column("v").to_pylist()]
    assert codes == [[-128, -1, 126], [-128, -128, -128], [-128, -1, 126]]


def test_pq_only_file_has_exactly_the_batch_columns(tmp_path):
    batch = sample_batch(5)
    out = tmp_path / "pq.parquet"
    run("parquet", "--batch", save_batch(tmp_path, batch), "--vectors", save_vectors(tmp_path, vectors(5, 4)),
        "--column", "emb", "--dim", 4, "--metric", "cosine", "--precision", "f16", "--no-raw",
        "--modality", "text", "--out", out)
    f = pq.ParquetFile(out)
    assert f.schema_arrow.names == ["id", "text", "score"]
    kv = [(bytes(k), bytes(v)) for k, v in duckdb.connect().execute(
        f"select key, value from parquet_kv_metadata('{out}')").fetchall()]
    assert kv[5:7] == [(b"fenwix.dim", b"4"), (b"fenwix.pq_only", b"true")]
    assert not any(b"modality" in k for k, _ in kv)
    assert pq.read_table(out).equals(pa.Table.from_batches([batch]).replace_schema_metadata(None), check_metadata=False)


SPLICE_CASES = {
    "one_column": dict(n=60, cols=[("a", 8, "cosine", "f16", False)], fts=None, index="auto"),
    "one_column_ivfpq": dict(n=300, cols=[("a", 8, "euclidean", "f16", False)], fts=b"FFTS",
                             index="ivfpq:4,2,4,16"),
    "one_column_prenorm": dict(n=40, cols=[("a", 4, "cosine", "f32", True)], fts=None),
    "two_columns": dict(n=50, cols=[("a", 8, "euclidean", "f32", False), ("b", 4, "dotproduct", "f16", False)], fts=None),
    "two_columns_fts": dict(n=50, cols=[("a", 8, "cosine", "f16", False), ("b", 6, "euclidean", "f32", False)],
                            fts=b"FFTS" + bytes(range(200))),
    "one_column_empty_fts": dict(n=20, cols=[("a", 4, "euclidean", "f32", False)], fts=b""),
    "zero_rows": dict(n=0, cols=[("a", 4, "cosine", "f16", False)], fts=None),
}


@pytest.mark.parametrize("case", SPLICE_CASES, ids=list(SPLICE_CASES))
def test_spliced_files_read_in_pyarrow_duckdb_and_our_reader(tmp_path, case):
    layout = SPLICE_CASES[case]
    n = layout["n"]
    batch = sample_batch(n)
    kind = 1 if layout.get("index", "hnsw").startswith("ivfpq") else 0
    args = ["multi", "--batch", save_batch(tmp_path, batch), "--index", layout.get("index", "hnsw")]
    vecs = {}
    for i, (name, dim, metric, precision, prenorm) in enumerate(layout["cols"]):
        vecs[name] = vectors(n, dim, seed=i + 1)
        path = save_vectors(tmp_path, vecs[name], f"{name}.f32")
        args += ["--col", f"{name},{dim},{metric},{precision},{path}" + (",prenorm" if prenorm else "")]
    if layout["fts"] is not None:
        blob = tmp_path / "fts.bin"
        blob.write_bytes(layout["fts"])
        args += ["--fts-blob", blob]
    out = tmp_path / "data.parquet"
    args += ["--out", out]
    res = run(*args)
    assert res.get("size") == out.stat().st_size, res

    primary, pdim, pmetric, pprec, prenorm = layout["cols"][0]
    # pyarrow and duckdb see exactly the rows: the sections are invisible to them.
    table = pq.read_table(out)
    assert table.column_names == ["id", "text", "score", primary]
    for name in ("id", "text", "score"):
        assert table.column(name).to_pylist() == batch.column(name).to_pylist()
    assert table.column(primary).to_pylist() == stored_bytes(vecs[primary], pprec)
    con = duckdb.connect()
    rows = con.execute(f"select id, text, score, {primary} from read_parquet('{out}') order by id").fetchall()
    assert [r[0] for r in rows] == list(range(n))
    assert [r[1] for r in rows] == batch.column("text").to_pylist()
    assert [bytes(r[3]) for r in rows] == table.column(primary).to_pylist()
    keys = [bytes(k).decode() for (k,) in con.execute(f"select key from parquet_kv_metadata('{out}')").fetchall()]
    want_keys = ["fenwix.footer_offset"] + [f"fenwix.{c[0]}.footer_offset" for c in layout["cols"][1:]]
    if layout["fts"] is not None:
        want_keys.append("fenwix.fts_offset")
    assert keys[6:-1] == want_keys and keys[-1] == "ARROW:schema"

    # Our reader locates, validates and loads each section.
    names = [c[0] for c in layout["cols"]]
    info = run("inspect", out, *names, "zzz")
    data = out.read_bytes()
    o = info["footer_offset"]
    assert isinstance(o, int)
    for name, dim, metric, precision, pre in layout["cols"]:
        c = info["columns"][name]
        assert c["offset"] == o, (name, c)
        assert data[o:o + 4] == b"FNWX"
        h = c["header"]
        assert (h["kind"], h["dim"], h["record_count"]) == (kind, dim, n)
        assert h["metric"] == {"cosine": 0, "euclidean": 1, "dotproduct": 2}[metric]
        assert h["precision"] == {"f32": 0, "f16": 1}[precision]
        assert h["centroid_len"] == (4 * dim + 4 if n else 4)
        assert c["entries"] == n
        if kind == 0:
            assert c["graph_metric"] == (3 if pre else h["metric"])
        assert c["has_key"] == (name != primary)
        length = 64 + h["centroid_len"] + h["index_len"] + 24
        trailer = data[o + length - 24:o + length]
        assert struct.unpack("<QQHH4s", trailer) == (o, length, 1, kind, b"FNWX")
        o += length
    assert "no index section for vector column 'zzz'" in info["columns"]["zzz"]["offset"]
    if layout["fts"] is None:
        assert info["fts"] is None
        end_of_sections = o
    else:
        assert data[o:o + 16] == b"FFTS" + struct.pack("<HHQ", 1, 0, len(layout["fts"]))
        assert bytes.fromhex(info["fts"]) == layout["fts"]
        end_of_sections = o + 16 + len(layout["fts"])
    # The Parquet footer follows the last section directly.
    meta_len = struct.unpack("<I", data[-8:-4])[0]
    assert end_of_sections == len(data) - 8 - meta_len
    assert info["checked"] is None
    if n:
        expect = vecs[primary].astype(np.float32)
        if prenorm:
            expect = expect / np.linalg.norm(expect, axis=1, keepdims=True)
        centroid = np.array(info["centroid"], np.float32)
        assert np.allclose(centroid, expect.mean(axis=0), atol=1e-4)
        assert info["radius"] > 0

    # Stored vectors decode back (f32 exactly, f16 as numpy's float16).
    if n:
        dec = run("decode", out, primary, tmp_path / "dec.f32")
        assert dec == {"rows": n, "columns": 3, "vectors": n}
        got = np.fromfile(tmp_path / "dec.f32", np.float32).reshape(n, pdim)
        assert np.array_equal(got, to_f16(vecs[primary]).astype(np.float32) if pprec == "f16" else vecs[primary],
                              equal_nan=True)


def test_fts_blob_is_returned_unchanged(tmp_path):
    blob = b"FFTS" + os.urandom(333)
    (tmp_path / "fts.bin").write_bytes(blob)
    out = tmp_path / "f.parquet"
    v = save_vectors(tmp_path, vectors(10, 4))
    run("multi", "--rows", 10, "--col", f"a,4,cosine,f32,{v}", "--index", "hnsw", "--fts-blob",
        tmp_path / "fts.bin", "--out", out)
    assert pq.read_table(out).num_rows == 10
    data = out.read_bytes()
    info = run("inspect", out, "a")
    assert bytes.fromhex(info["fts"]) == blob
    off = int(pq.ParquetFile(out).metadata.metadata[b"fenwix.fts_offset"])
    assert data[off + 16:off + 16 + len(blob)] == blob
    assert info["checked"] is None


def test_many_rows_span_pages_and_read_back(tmp_path):
    # Enough rows for many data pages per column (and the parallel encoder).
    n, dim = 50_000, 4
    rng = np.random.default_rng(3)
    vecs = rng.standard_normal((n, dim)).astype(np.float32)
    batch = pa.record_batch([pa.array(np.arange(n))], names=["id"])
    out = tmp_path / "big.parquet"
    run("parquet", "--batch", save_batch(tmp_path, batch), "--vectors", save_vectors(tmp_path, vecs),
        "--column", "v", "--dim", dim, "--metric", "euclidean", "--precision", "f16", "--out", out)
    md = pq.ParquetFile(out).metadata
    assert md.num_row_groups == 1 and md.row_group(0).num_rows == n
    got = np.frombuffer(b"".join(pq.read_table(out).column("v").to_pylist()), "<f2").reshape(n, dim)
    assert np.array_equal(got, to_f16(vecs))
    ids = duckdb.connect().execute(f"select sum(id), count(*) from read_parquet('{out}')").fetchone()
    assert ids == (n * (n - 1) // 2, n)
    dec = run("decode", out, "v", tmp_path / "dec.f32")
    assert dec == {"rows": n, "columns": 1, "vectors": n}
    assert np.array_equal(np.fromfile(tmp_path / "dec.f32", np.float32).reshape(n, dim), got.astype(np.float32))


@pytest.mark.parametrize("precision", ["f16", "f32"])
@pytest.mark.parametrize("compression", ["none", "snappy", "zstd"])
def test_foreign_vector_files_decode_like_numpy(tmp_path, precision, compression):
    # Written by pyarrow, not by us: several row groups of many small pages,
    # dictionary-encoded pages first (repeated rows), compressed pages and
    # null slots (which decode as zeros).
    n, dim = 3000, 24
    rng = np.random.default_rng(11)
    distinct = rng.standard_normal((50, dim)).astype(np.float32)
    vecs = np.where(np.arange(n)[:, None] < 1200, distinct[np.arange(n) % 50], rng.standard_normal((n, dim)))
    vecs = vecs.astype(np.float32)
    stored = to_f16(vecs) if precision == "f16" else vecs.astype("<f4")
    cells = [row.tobytes() for row in stored]
    nulls = set(range(7, n, 97))
    emb = pa.array([None if i in nulls else c for i, c in enumerate(cells)], pa.binary(dim * stored.itemsize))
    table = pa.table({"id": pa.array(range(n), pa.int64()), "emb": emb},
                     metadata={"fenwix.precision": precision})
    out = tmp_path / "foreign.parquet"
    pq.write_table(table, out, row_group_size=700, data_page_size=4096, compression=compression,
                   use_dictionary=True)
    md = pq.ParquetFile(out).metadata
    assert md.num_row_groups == 5
    assert "RLE_DICTIONARY" in md.row_group(0).column(1).encodings

    dec = tmp_path / "dec.f32"
    assert run("decode", out, "emb", dec) == {"rows": n, "columns": 1, "vectors": n}
    got = np.fromfile(dec, np.float32).reshape(n, dim)
    want = stored.astype(np.float32)
    want[sorted(nulls)] = 0.0
    assert np.array_equal(got, want)

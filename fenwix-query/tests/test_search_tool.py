"""Search and deletes against outside programs:

- The same table written on a local disk and on the moto S3 server answers
  vector, hybrid, multimodal and text searches with the same hits.
- pyroaring reads the deletion-vector bitmaps, pyarrow the equality-delete
  files (with their field ids).
- pyarrow reads the fetched rows (Arrow IPC file): hit order, the stored
  columns, the decoded vectors (equal to the stored f16 values decoded by
  numpy) and the distance column; deleted rows never appear.
"""
import os
import subprocess
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_search_tool"
BUCKET = "fenwix-search"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="fenwix_search_tool not built")


def tool(*args, env=None):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout


@pytest.fixture(scope="module")
def moto_s3(moto_env):
    env, s3 = moto_env
    s3.create_bucket(Bucket=BUCKET)
    return env


def test_s3_table_answers_like_a_local_one(tmp_path, moto_s3):
    local = tmp_path / "wh"
    local.mkdir()
    tool("build", local)
    want = tool("search", local)
    root = f"s3://{BUCKET}/wh"
    tool("build", root, env=moto_s3)
    got = tool("search", root, env=moto_s3)
    kinds = {line.split()[0] for line in want.splitlines()}
    assert kinds == {"vector", "hybrid", "multimodal", "text"}
    assert got == want


def test_fetched_rows_read_by_pyarrow(tmp_path):
    wh = tmp_path / "wh"
    wh.mkdir()
    tool("build", wh)
    out = tmp_path / "rows.arrow"
    hits = [line.split() for line in tool("fetch", wh, out).splitlines()]
    assert len(hits) == 20
    table = ipc.open_file(pa.memory_map(str(out))).read_all()
    assert table.num_rows == 20
    assert table.column_names[-1] == "_distance"
    assert table.schema.field(len(table.column_names) - 2).type == pa.list_(pa.field("item", pa.float32(), False), 16)
    np.testing.assert_allclose(table["_distance"].to_numpy(), [float(h[3]) for h in hits], rtol=1e-6)
    data = wh / "default" / "table" / "data"
    deleted = {("part-tool-00000.parquet", r) for r in (0, 7, 14, 21, 28, 35)}
    deleted |= {("part-tool-00001.parquet", 1), ("part-tool-00001.parquet", 8), ("part-tool-00002.parquet", 2)}
    ids = table["id"].to_pylist()
    vectors = table.column(len(table.column_names) - 2).to_pylist()
    for (_, name, row, _), id_, vec in zip(hits, ids, vectors):
        row = int(row)
        assert (name, row) not in deleted
        stored = pq.read_table(data / name)
        assert stored["id"][row].as_py() == id_
        raw = np.frombuffer(stored["embedding"][row].as_py(), dtype="<f2").astype(np.float32)
        np.testing.assert_array_equal(raw, np.array(vec, dtype=np.float32))


def test_delete_files_read_by_outside_readers(tmp_path):
    """pyroaring reads the deletion vector's bitmap blob; the container's
    footer is the compact sorted JSON; pyarrow reads the equality-delete file
    with its field id."""
    import json

    from pyroaring import BitMap

    wh = tmp_path / "wh"
    wh.mkdir()
    tool("build", wh)
    meta = wh / "default" / "table" / "metadata"
    (dvd,) = sorted(meta.glob("dv-*.dvd"))
    raw = dvd.read_bytes()
    assert raw[:4] == b"PFAc" and raw[-4:] == b"PFAc"
    footer_len = int.from_bytes(raw[-8:-4], "little")
    footer = raw[-8 - footer_len:-8].decode()
    doc = json.loads(footer)
    assert footer == json.dumps(doc, separators=(",", ":"), sort_keys=True)
    (blob_ref,) = doc["blobs"]
    assert blob_ref["offset"] == 4 and blob_ref["type"] == "deletion-vector-v1"
    assert len(raw) == blob_ref["length"] + footer_len + 12
    bitmap = BitMap.deserialize(raw[4:4 + blob_ref["length"]])
    assert sorted(bitmap) == [0, 7, 14, 21, 28, 35]
    (eq,) = sorted(meta.glob("eq-del-*"))
    t = pq.read_table(eq)
    assert t.column_names == ["id"]
    assert sorted(t["id"].to_pylist()) == [100001, 100008, 200002]
    assert t.schema.field("id").metadata[b"PARQUET:field_id"] == b"1"

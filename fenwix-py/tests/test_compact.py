"""compact from Python: one pass merges small files into one indexed file
without losing a row, a delete, a column or a vector column; outside readers
(pyarrow, pyiceberg) see the same rows afterwards."""
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest


def clustered(n, dim, seed, clusters=8):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 4
    labels = rng.integers(0, clusters, n)
    return (centers[labels] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def write_files(fx, root, vecs, sizes, format_version=2, precision="f32", **kw):
    w = fx.TableWriter(root, dim=vecs.shape[1], precision=precision, format_version=format_version, **kw)
    start = 0
    for n in sizes:
        ids = list(range(start, start + n))
        w.write_batch([f"row {i}" for i in ids], vecs[start:start + n].tolist(),
                      extra_columns={"n": ids, "tag": [f"t{i % 5}" for i in ids]})
        start += n
    w.commit()


def nearest_n(fx, root, vecs, queries):
    """The "n" of each query's nearest row."""
    out = []
    for q in queries:
        # A wide beam: graph builds are not reproducible, and a row missed by
        # a narrow one would make the test depend on the build.
        data = pa.ipc.open_file(fx.search_with_data(root, vecs[q].tolist(), top_k=1,
                                                    ef_search=400)).read_all()
        out.append(data.column("n")[0].as_py())
    return out


def live_rows(fx, root):
    return sorted(r["n"] for r in all_rows(fx, root))


def all_rows(fx, root):
    rows = []
    for f in data_files(fx, root):
        rows += pq.read_table(f).select(["n", "tag", "text"]).to_pylist()
    return rows


def latest_metadata(root):
    return sorted(glob.glob(os.path.join(root, "default/table/metadata/v*.metadata.json")),
                  key=lambda p: int(re.search(r"v(\d+)\.metadata", p).group(1)))[-1]


def manifest_entries(root):
    """The live data-file records of the current snapshot, read with fastavro."""
    import fastavro
    doc = json.load(open(latest_metadata(root)))
    snap = next(s for s in doc["snapshots"] if s["snapshot-id"] == doc["current-snapshot-id"])
    out = []
    for m in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if m["content"] != 0:
            continue
        for e in fastavro.reader(open(m["manifest_path"].removeprefix("file://"), "rb")):
            if e["status"] != 2:
                out.append(e["data_file"])
    return out


def data_files(fx, root):
    return [e["file_path"].removeprefix("file://") for e in manifest_entries(root)]


def pyiceberg_rows(root):
    from pyiceberg.table import StaticTable
    table = StaticTable.from_metadata(latest_metadata(root)).scan(selected_fields=("n", "tag", "text"))
    return sorted(table.to_arrow().to_pylist(), key=lambda r: r["n"])


def test_nothing_to_compact_changes_nothing(fx, tmp_path):
    root = str(tmp_path / "t")
    write_files(fx, root, clustered(90, 8, 1), [30, 30, 30])
    before = fx.info(root)
    assert fx.compact(root) == {"ok": True, "files_compacted": 0, "output_path": None,
                                "index_pending": False}
    assert fx.info(root) == before
    with pytest.raises(OverflowError):
        fx.compact(root, min_files=-1)


@pytest.mark.parametrize("sizes", [[100, 100, 120, 90], [700, 100, 100]], ids=["full", "incremental"])
def test_searches_find_the_same_rows_and_pyiceberg_reads_them(fx, tmp_path, sizes):
    root = str(tmp_path / "t")
    vecs = clustered(sum(sizes), 16, 2)
    write_files(fx, root, vecs, sizes)
    queries = list(range(0, len(vecs), 37))
    before = nearest_n(fx, root, vecs, queries)
    assert before == queries
    rows_before = sorted(all_rows(fx, root), key=lambda r: r["n"])
    assert pyiceberg_rows(root) == rows_before

    out = fx.compact(root, min_files=2)
    assert out["files_compacted"] == 1 and out["index_pending"] is False
    assert re.fullmatch(r"data/compacted-\d+-[0-9a-f]{8}\.parquet", out["output_path"])
    info = fx.info(root)
    assert (info["files"], info["indexed_files"], info["rows"]) == (1, 1, len(vecs))
    assert nearest_n(fx, root, vecs, queries) == before
    # Every stored vector is found again as its own nearest row.
    assert nearest_n(fx, root, vecs, range(len(vecs))) == list(range(len(vecs)))
    assert sorted(all_rows(fx, root), key=lambda r: r["n"]) == rows_before
    assert pyiceberg_rows(root) == rows_before
    # The retired files stay for older snapshots.
    assert len(glob.glob(os.path.join(root, "data", "part-*.parquet"))) == len(sizes)


@pytest.mark.parametrize("precision", ["f32", "f16"])
def test_deleted_rows_stay_gone(fx, tmp_path, precision):
    root = str(tmp_path / "t")
    vecs = clustered(200, 8, 3)
    write_files(fx, root, vecs, [50, 50, 50, 50], format_version=3, precision=precision)
    first = fx.search(root, vecs[10].tolist(), top_k=1)[0]
    fx.delete_rows(root, first["file"], [first["row_id"]])          # n = 10
    fx.delete_where(root, "tag", ["t3"])                             # every n % 5 == 3
    expected = [n for n in range(200) if n != 10 and n % 5 != 3]
    next_row_id = json.load(open(latest_metadata(root)))["next-row-id"]
    out = fx.compact(root, min_files=2)
    assert out["files_compacted"] == 1
    assert live_rows(fx, root) == expected
    # Fresh row ids: the merged rows take ids no other file holds.
    assert [e["first_row_id"] for e in manifest_entries(root)] == [next_row_id]
    assert fx.info(root)["rows"] == len(expected)
    assert 10 not in nearest_n(fx, root, vecs, [10])
    # Each live row keeps its own vector, which finds it.
    [merged] = data_files(fx, root)
    stored = pq.read_table(merged).select(["n", "embedding"]).to_pylist()
    assert sorted(r["n"] for r in stored) == expected
    dtype = {"f32": "<f4", "f16": "<f2"}[precision]
    for r in stored:
        assert np.frombuffer(r["embedding"], dtype=dtype).tolist() == vecs[r["n"]].astype(dtype).tolist()
    # duckdb reads the same live rows and vectors through the table (the
    # equality delete's column selected, as it asks).
    from test_field_ids import metadata_file, readers
    _, con = readers()
    seen = sorted(con.execute(f"SELECT n, tag, embedding FROM iceberg_scan('{metadata_file(root)}')").fetchall())
    assert [n for n, _, _ in seen] == expected
    for n, _, emb in seen:
        assert np.frombuffer(emb, dtype=dtype).tolist() == vecs[n].astype(dtype).tolist()
    assert nearest_n(fx, root, vecs, expected) == expected
    # Rows written after the compaction with a deleted key are not hidden.
    w = fx.TableWriter(root, dim=8, precision=precision, format_version=3)
    w.write_batch(["late"], [vecs[13].tolist()], extra_columns={"n": [1000], "tag": ["t3"]})
    w.commit()
    assert 1000 in live_rows(fx, root)


@pytest.mark.parametrize("how,deferred", [("where", False), ("rows", False), ("rows", True)])
def test_files_whose_rows_are_all_deleted_are_dropped(fx, tmp_path, how, deferred):
    """A pass whose planned rows are all deleted writes no empty file (it
    failed with "cannot write an empty batch", and every later pass planned
    the same files): the files leave the snapshot, other rows stay."""
    root = str(tmp_path / "t")
    vecs = clustered(12, 8, 13)
    w = fx.TableWriter(root, dim=8, precision="f32", format_version=3, partition_by="tag",
                       partition_column_type="string")
    for start, tag in ((0, "gone"), (4, "gone"), (8, "kept")):
        ids = list(range(start, start + 4))
        w.write_batch([f"row {i}" for i in ids], vecs[start:start + 4].tolist(),
                      extra_columns={"n": ids, "tag": [tag] * 4})
    w.commit()
    if how == "where":
        fx.delete_where(root, "tag", ["gone"])
    else:
        for f in data_files(fx, root):
            if pq.read_table(f, columns=["tag"]).column("tag")[0].as_py() == "gone":
                fx.delete_rows(root, "file://" + f, [0, 1, 2, 3])
    out = fx.compact(root, min_files=2, deferred=deferred)
    assert out == {"ok": True, "files_compacted": 1, "output_path": None, "index_pending": False}
    assert fx.info(root)["files"] == 1 and live_rows(fx, root) == [8, 9, 10, 11]
    assert nearest_n(fx, root, vecs, [9]) == [9]
    from test_field_ids import metadata_file, readers
    _, con = readers()
    assert sorted(con.execute(f"SELECT n, tag FROM iceberg_scan('{metadata_file(root)}')").fetchall()) == [
        (n, "kept") for n in (8, 9, 10, 11)]
    assert fx.compact(root, min_files=2)["files_compacted"] == 0


def test_every_vector_column_survives(fx, tmp_path):
    root = str(tmp_path / "t")
    text_vecs = clustered(240, 8, 4)
    image_vecs = clustered(240, 6, 5)
    w = fx.TableWriter(root, dim=8, precision="f32")
    for i in range(4):
        sl = slice(i * 60, (i + 1) * 60)
        w.write_batch_multi([f"r{j}" for j in range(i * 60, (i + 1) * 60)],
                            [(fx.VectorColSpec("embedding", 8, precision="f32"), text_vecs[sl].tolist()),
                             (fx.VectorColSpec("image", 6, metric="euclidean"), image_vecs[sl].tolist())],
                            extra_columns={"n": list(range(i * 60, (i + 1) * 60))})
    w.commit()

    def modal(q):
        hits = fx.search_multimodal(root, [("image", image_vecs[q].tolist(), 1.0)], top_k=1)
        return hits[0]

    before = [modal(q)["row_id"] for q in (0, 100, 239)]
    out = fx.compact(root, min_files=2)
    assert out["files_compacted"] == 1
    for q in (0, 100, 239):
        hit = modal(q)
        assert hit["file"].endswith(out["output_path"])
        data = pq.read_table(hit["file"].removeprefix("file://"))
        assert data.column("n")[hit["row_id"]].as_py() == q
    assert nearest_n(fx, root, text_vecs, [0, 100, 239]) == [0, 100, 239]
    assert len(before) == 3


def test_deferred_compaction_finishes_its_index_within_the_call(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(400, 16, 6)
    write_files(fx, root, vecs, [100] * 4)
    out = fx.compact(root, min_files=2, deferred=True)
    assert out["files_compacted"] == 1 and out["index_pending"] is False
    assert re.fullmatch(r"data/compacted-\d+-[0-9a-f]{8}-ix-[0-9a-f-]{36}-\d+\.parquet", out["output_path"])
    info = fx.info(root)
    assert (info["files"], info["indexed_files"], info["rows"]) == (1, 1, 400)
    jobs = [json.load(open(p)) for p in glob.glob(os.path.join(root, "metadata/index-jobs/*.json"))
            if not p.endswith(".payload.json")]
    assert [j["status"] for j in jobs] == ["succeeded"]
    assert nearest_n(fx, root, vecs, [0, 399]) == [0, 399]


def test_one_partition_per_pass_and_its_value_is_kept(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(240, 8, 12)
    for part, start in (("a", 0), ("b", 120)):
        w = fx.TableWriter(root, dim=8, precision="f32", partition_by="tag", partition_value=part)
        for f in range(3):
            ids = list(range(start + f * 40, start + (f + 1) * 40))
            w.write_batch([f"row {i}" for i in ids], vecs[ids].tolist(),
                          extra_columns={"n": ids, "tag": [part] * 40})
        w.commit()
    first = fx.compact(root, min_files=2)
    second = fx.compact(root, min_files=2)
    assert first["files_compacted"] == second["files_compacted"] == 1
    assert fx.compact(root, min_files=2)["files_compacted"] == 0
    assert fx.info(root)["files"] == 2
    for part, q in (("a", 5), ("b", 200)):
        hits = fx.search(root, vecs[q].tolist(), top_k=3, partition_filter=part)
        assert len(hits) == 3
        data = pq.read_table(hits[0]["file"].removeprefix("file://"))
        assert data.column("n")[hits[0]["row_id"]].as_py() == q
        assert set(data.column("tag").to_pylist()) == {part}


@pytest.mark.parametrize("kw", [{"precision": "i8"}, {"pq_only": True}], ids=["i8", "pq-only"])
def test_vectors_kept_only_in_the_index_are_rebuilt_from_it(fx, tmp_path, kw):
    root = str(tmp_path / "t")
    vecs = clustered(300, 16, 10)
    w = fx.TableWriter(root, dim=16, **kw)
    for i in range(3):
        ids = list(range(i * 100, (i + 1) * 100))
        w.write_batch([f"row {j}" for j in ids], vecs[i * 100:(i + 1) * 100].tolist(),
                      extra_columns={"n": ids, "tag": ["x"] * 100})
    w.commit()
    assert fx.compact(root, min_files=2)["files_compacted"] == 1
    for q in (0, 150, 299):  # row fetch does not decode such files: their "n" is read directly
        hit = fx.search(root, vecs[q].tolist(), top_k=1)[0]
        assert pq.read_table(hit["file"].removeprefix("file://")).column("n")[hit["row_id"]].as_py() == q
    meta = pq.read_metadata(data_files(fx, root)[0]).metadata
    if "pq_only" in kw:
        assert meta[b"fenwix.pq_only"] == b"true"
    else:
        assert meta[b"fenwix.precision"] == b"i8"


def test_table_properties_are_read(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 8, metric="dot_product", precision="f32", hnsw_m=8)
    vecs = clustered(120, 8, 7)
    write_files(fx, root, vecs, [40, 40, 40], metric="dot_product")
    fx.compact(root, min_files=2)
    f = data_files(fx, root)[0]
    meta = pq.read_metadata(f).metadata
    assert meta[b"fenwix.metric"] == b"dotproduct" and meta[b"fenwix.precision"] == b"f32"

    bad = str(tmp_path / "bad")
    write_files(fx, bad, vecs, [60, 60])
    props = glob.glob(os.path.join(bad, "default/table/metadata/v*.metadata.json"))
    for p in props:
        doc = json.load(open(p))
        doc["properties"]["fenwix.vector-dim"] = "abc"
        json.dump(doc, open(p, "w"))
    with pytest.raises(ValueError, match="^table missing fenwix.vector-dim property$"):
        fx.compact(bad, min_files=2)


def child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env,
                            stdout=subprocess.PIPE, text=True)


# The writer pauses 10 ms between commits, as an appender does: committing
# back to back on a loaded machine, it once landed a commit before each of
# compaction's 100 attempts.
WRITER = """
import sys, time, _fenwix as fx
root, stop = sys.argv[1], sys.argv[2]
import os
i = 0
while not os.path.exists(stop) and i < 200:
    w = fx.TableWriter(root, dim=32)
    n = 100000 + i
    w.write_batch([f"late {n}"], [[float(n % 7 + 1)] * 32], extra_columns={"n": [n], "tag": ["late"]})
    w.commit()
    print(n, flush=True)
    i += 1
    time.sleep(0.01)
"""


def test_a_commit_landing_during_a_compaction_is_kept(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(6 * 1500, 32, 8)
    write_files(fx, root, vecs, [1500] * 6)
    stop = str(tmp_path / "stop")
    writer = child(WRITER, root, stop)
    first = writer.stdout.readline()  # the writer commits before and during the merge
    assert first
    out = fx.compact(root, min_files=2)
    open(stop, "w").close()
    rest, _ = writer.communicate(timeout=120)
    assert writer.returncode == 0
    committed = [int(first)] + [int(x) for x in rest.split()]
    assert out["files_compacted"] == 1
    assert live_rows(fx, root) == list(range(len(vecs))) + committed
    assert fx.info(root)["rows"] == len(vecs) + len(committed)


def test_a_killed_compaction_leaves_the_table_readable_and_unchanged(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(6 * 2500, 64, 9)
    write_files(fx, root, vecs, [2500] * 6)
    before = fx.info(root)
    proc = child("import sys, _fenwix as fx\nprint('go', flush=True)\nfx.compact(sys.argv[1], min_files=2)", root)
    assert proc.stdout.readline().strip() == "go"
    time.sleep(0.1)  # inside the merge, which takes seconds
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=60)
    assert proc.returncode == -signal.SIGKILL
    assert fx.info(root) == before
    assert nearest_n(fx, root, vecs, [0, 14999]) == [0, 14999]
    # The next compaction runs as if nothing had happened.
    assert fx.compact(root, min_files=2)["files_compacted"] == 1
    assert live_rows(fx, root) == list(range(len(vecs)))


@pytest.mark.parametrize("sizes,ivf_pq", [([60, 20, 15, 10], {0}), ([30, 25, 25], {1, 2})],
                         ids=["largest_ivf_pq", "most_rows_ivf_pq"])
def test_forced_ivf_pq_inputs_do_not_make_the_merged_index(fx, tmp_path, sizes, ivf_pq):
    root = str(tmp_path / "t")
    rng = np.random.default_rng(11)
    vecs = rng.standard_normal((sum(sizes), 16)).astype(np.float32)
    start = 0
    for i, n in enumerate(sizes):
        w = fx.TableWriter(root, dim=16, precision="f32")
        rows = range(start, start + n)
        write = w.write_batch_ivf_pq if i in ivf_pq else w.write_batch
        write([f"row {r}" for r in rows], vecs[start:start + n].tolist(), extra_columns={"n": list(rows)})
        w.commit()
        start += n
    assert fx.compact(root, min_files=2)["files_compacted"] == 1
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    found = 0
    queries = rng.standard_normal((30, 16)).astype(np.float32)
    for q in queries:
        want = set(np.argsort(-(unit @ q))[:10].tolist())
        data = pa.ipc.open_file(fx.search_with_data(root, q.tolist(), top_k=10, ef_search=2000)).read_all()
        found += len(want & set(data.column("n").to_pylist()))
    # Quantised lists kept for all rows found about 0.7 of them.
    assert found / (10 * len(queries)) >= 0.95

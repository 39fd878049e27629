"""read_changes: the change stream between two snapshots.

The generated history's expected changes come from a brute-force reader of
each snapshot's live rows built only from outside readers: the metadata JSON,
fastavro for the manifest lists and manifests, pyarrow for the data and
equality-delete files, pyroaring for the deletion-vector bitmaps; duckdb's
iceberg extension reads the same live rows where it can. pyarrow reads the
change stream's IPC bytes.
"""
import collections
import json
import os
import random
from pathlib import Path

import fastavro
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

CHANGE_COLUMNS = ["_change_type", "_snapshot_id", "_sequence_number", "_commit_timestamp"]


def local(uri):
    return uri[len("file://"):] if uri.startswith("file://") else uri


def metadata(root):
    meta = Path(root) / "default" / "table" / "metadata"
    version = (meta / "version-hint.text").read_text().strip()
    return json.loads((meta / f"v{version}.metadata.json").read_text())


def avro(path):
    with open(local(path), "rb") as f:
        return list(fastavro.reader(f))


def dv_positions(ref):
    from pyroaring import BitMap
    with open(local(ref["path"]), "rb") as f:
        f.seek(ref["offset"])
        return set(BitMap.deserialize(f.read(ref["length"])))


def snapshot_files(meta, snapshot_id):
    """(data files, equality-delete files) of a snapshot, each a dict with its
    path, sequence number and (data files) deleted positions."""
    (snap,) = [s for s in meta["snapshots"] if s["snapshot-id"] == snapshot_id]
    data, eq = [], []
    for m in avro(snap["manifest-list"]):
        for e in avro(m["manifest_path"]):
            if e["status"] == 2:
                continue
            df = e["data_file"]
            seq = e["sequence_number"] if e["sequence_number"] is not None else m["sequence_number"]
            if df["content"] == 0:
                ext = json.loads(df["key_metadata"]) if df.get("key_metadata") else {}
                ref = ext.get("deletion_vector")
                data.append({"path": df["file_path"], "seq": seq,
                             "deleted": dv_positions(ref) if ref else set()})
            elif df["content"] == 2:
                eq.append({"path": df["file_path"], "seq": seq})
    return data, eq


def row_key(table, i):
    vec = np.frombuffer(table["embedding"][i].as_py(), dtype="<f4")
    return (table["id"][i].as_py(), table["text"][i].as_py(), tuple(float(x) for x in vec))


def live_rows(root, snapshot_id):
    """{(file, position): (id, text, vector)} of the rows live in the snapshot."""
    meta = metadata(root)
    data, eq = snapshot_files(meta, snapshot_id)
    deletes = [(d["seq"], pq.read_table(local(d["path"]))) for d in eq]
    out = {}
    for f in data:
        t = pq.read_table(local(f["path"]))
        gone = set(f["deleted"])
        for seq, d in deletes:
            if seq <= f["seq"]:
                continue
            for name in d.column_names:
                values = set(d[name].to_pylist())
                gone |= {i for i, v in enumerate(t[name].to_pylist()) if v in values}
        for i in range(t.num_rows):
            if i not in gone:
                out[(f["path"], i)] = row_key(t, i)
    return out


def changes(fx, root, *args, **kwargs):
    return pa.ipc.open_file(pa.BufferReader(fx.read_changes(root, *args, **kwargs))).read_all()


def change_rows(t, kinds):
    c = collections.Counter()
    if t.num_rows == 0:
        return c
    keep = [k in kinds for k in t["_change_type"].to_pylist()]
    ids, texts, vecs = t["id"].to_pylist(), t["text"].to_pylist(), t["embedding"].to_pylist()
    for k, i, x, v in zip(keep, ids, texts, vecs):
        if k:
            c[(i, x, tuple(float(y) for y in v))] += 1
    return c


def current_snapshot(root):
    return metadata(root)["current-snapshot-id"]


class History:
    """A v3 table with a generated history (appends, some re-inserting ids
    deleted before; deletes by deletion vector and by equality; compactions)
    and the expected live ids."""

    def __init__(self, fx, root, seed):
        self.fx, self.root = fx, root
        self.rng = random.Random(seed)
        self.np = np.random.default_rng(seed)
        self.next_id = 0
        self.live = collections.Counter()
        self.retired = []  # ids deleted earlier, re-inserted later as updates
        self.snapshots = []
        self.ops = []

    def append(self):
        n = self.rng.randint(1, 6)
        ids = list(range(self.next_id, self.next_id + n))
        self.next_id += n
        if self.retired and self.rng.random() < 0.6:
            ids.append(self.retired.pop(self.rng.randrange(len(self.retired))))
        vecs = self.np.standard_normal((len(ids), 4)).astype(np.float32)
        w = self.fx.TableWriter(self.root, dim=4, precision="f32", format_version=3)
        w.write_batch([f"t{i}-{len(self.snapshots)}" for i in ids], vecs.tolist(),
                      extra_columns={"id": ids})
        w.commit()
        self.live.update(ids)
        self.ops.append("append")

    def delete_dv(self):
        rows = live_rows(self.root, current_snapshot(self.root))
        by_file = collections.defaultdict(list)
        for (path, pos), (id_, _, _) in rows.items():
            by_file[path].append((pos, id_))
        path = self.rng.choice(sorted(by_file))
        picked = self.rng.sample(by_file[path], min(len(by_file[path]), self.rng.randint(1, 3)))
        self.fx.delete_rows(self.root, path, [p for p, _ in picked])
        for _, id_ in picked:
            self.live[id_] -= 1
            self.retired.append(id_)
        self.ops.append("dv")

    def delete_eq(self):
        ids = self.rng.sample(sorted(+self.live), min(len(+self.live), self.rng.randint(1, 3)))
        self.fx.delete_where(self.root, "id", [str(i) for i in ids])
        for i in ids:
            del self.live[i]
            self.retired.append(i)
        self.ops.append("eq")

    def compact(self):
        done = self.fx.compact(self.root, min_files=2)
        self.ops.append("compact" if done["files_compacted"] else "nothing to compact")

    def run(self, steps):
        self.append()
        self.snapshots.append(current_snapshot(self.root))
        kinds = [self.append, self.append, self.delete_dv, self.delete_eq]
        kinds.append(self.compact)
        while len(self.snapshots) < steps + 1:
            before = current_snapshot(self.root)
            op = self.rng.choice(kinds) if +self.live else self.append
            op()
            now = current_snapshot(self.root)
            if now != before:
                self.snapshots.append(now)
                got = collections.Counter(r[0] for r in live_rows(self.root, now).values())
                assert got == +self.live, f"live ids after {self.ops[-1]}"


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    import _fenwix
    root = str(tmp_path_factory.mktemp("changes") / "t")
    h = History(_fenwix, root, seed=30)
    h.run(30)
    return h


def check_range(fx, root, live, by_id, start, end):
    """The changes from `start` (None: the empty table) to `end` against the
    brute-force diff of their live rows, plain and coalesced."""
    a, b = live[start] if start is not None else {}, live[end]
    # A row is a physical row of a file: rewritten rows leave and come back.
    want_ins = collections.Counter(b[k] for k in b.keys() - a.keys())
    want_del = collections.Counter(a[k] for k in a.keys() - b.keys())
    t = changes(fx, root, start, end)
    where = f"{start}..{end}"
    assert t.column_names[-4:] == CHANGE_COLUMNS
    assert change_rows(t, {"insert"}) == want_ins, where
    assert change_rows(t, {"delete"}) == want_del, where
    assert set(t["_change_type"].to_pylist()) <= {"insert", "delete"}
    kinds = t["_change_type"].to_pylist()
    assert kinds == sorted(kinds, key=lambda k: k != "insert"), "inserts come first"
    snap = by_id[end]
    assert set(t["_snapshot_id"].to_pylist()) <= {end}
    assert set(t["_sequence_number"].to_pylist()) <= {snap["sequence-number"]}
    assert set(t["_commit_timestamp"].to_pylist()) <= {snap["timestamp-ms"]}

    c = changes(fx, root, start, end, pk_columns=["id"], coalesce_updates=True)
    assert c.num_rows == t.num_rows
    assert change_rows(c, {"insert", "update_after"}) == want_ins, where
    assert change_rows(c, {"delete", "update_before"}) == want_del, where
    kinds = c["_change_type"].to_pylist()
    ids = c["id"].to_pylist() if c.num_rows else []
    for j, k in enumerate(kinds):
        if k == "update_before":
            assert kinds[j + 1] == "update_after" and ids[j + 1] == ids[j]
    # Every id deleted and inserted in the range is paired.
    del_ids = collections.Counter(k[0] for k in want_del.elements())
    ins_ids = collections.Counter(k[0] for k in want_ins.elements())
    assert kinds.count("update_before") == sum((del_ids & ins_ids).values()), where


def test_every_pair_of_snapshots_matches_a_brute_force_diff(fx, history):
    root = history.root
    live = {s: live_rows(root, s) for s in history.snapshots}
    by_id = {s["snapshot-id"]: s for s in metadata(root)["snapshots"]}
    for i, start in enumerate(history.snapshots):
        for end in history.snapshots[i:]:
            check_range(fx, root, live, by_id, start, end)
    assert set(history.ops) >= {"append", "dv", "eq", "compact"}


def test_a_newer_start_reverses_the_comparison_and_the_first_snapshot_starts_empty(fx, history):
    root = history.root
    s = history.snapshots
    live = {x: live_rows(root, x) for x in s}
    by_id = {x["snapshot-id"]: x for x in metadata(root)["snapshots"]}
    # Rows added after the end come out as deletes, those removed since as
    # inserts, all with the end snapshot's commit.
    for start, end in [(s[-1], s[0]), (s[5], s[2]), (s[20], s[11]), (s[-1], s[-2])]:
        check_range(fx, root, live, by_id, start, end)
    # The state before the first snapshot is the empty table: its rows are inserts.
    check_range(fx, root, live, by_id, None, s[0])
    assert fx.read_changes(root, None, s[0]) == fx.read_changes(root, end_snapshot=s[0])


def test_the_brute_force_reader_agrees_with_duckdb(history):
    """duckdb's iceberg extension reads every snapshot (equality deletes and
    the standard deletion vectors) with the same live ids."""
    import duckdb_ext
    import duckdb
    ext_dir = os.path.join(list(duckdb_ext.__path__)[0], "extensions")
    meta = Path(history.root) / "default" / "table" / "metadata"
    version = (meta / "version-hint.text").read_text().strip()
    checked = 0

    # The history has snapshots whose first data file has every row deleted,
    # followed by live files. duckdb 1.4.4's iceberg scan of such a snapshot
    # returns no rows at all on one thread (as on a one-core machine, where
    # its default is one thread), and on several threads keeping insertion
    # order it now and then fails its own pipeline assertion ("gotten lower
    # batch index"). Four threads without insertion order (the ids are
    # sorted here) read every snapshot right.
    def scan(s):
        con = duckdb.connect(config={"extension_directory": ext_dir, "autoinstall_known_extensions": False,
                                     "autoload_known_extensions": True, "threads": 4,
                                     "preserve_insertion_order": False})
        try:
            con.execute("LOAD iceberg")
            return sorted(r[0] for r in con.execute(
                f"select id from iceberg_scan('{meta}/v{version}.metadata.json', snapshot_from_id={s})").fetchall())
        finally:
            con.close()

    for s in history.snapshots:
        want = sorted(r[0] for r in live_rows(history.root, s).values())
        # Should duckdb still fail or differ, the scan is tried again on a
        # fresh connection, and a mismatch that stays is a real one.
        for attempt in range(3):
            try:
                got = scan(s)
            except duckdb.InternalException:
                if attempt == 2:
                    raise
                continue
            if got == want or attempt == 2:
                break
        assert got == want, s
        checked += 1
    assert checked >= 5


def test_only_the_path_reads_the_latest_commit(fx, history):
    root = history.root
    s = history.snapshots
    assert fx.read_changes(root) == fx.read_changes(root, s[-2], s[-1])
    assert fx.read_changes(root, s[-2]) == fx.read_changes(root, s[-2], s[-1])
    # A list of names without coalesce_updates changes nothing.
    assert fx.read_changes(root, s[0], s[-1], ["id"]) == fx.read_changes(root, s[0], s[-1])


def test_range_errors(fx, history, tmp_path):
    root = history.root
    s = history.snapshots
    same = changes(fx, root, s[3], s[3])
    assert same.column_names == CHANGE_COLUMNS and same.num_rows == 0
    with pytest.raises(ValueError, match="^catalog error: snapshot 7 not found$"):
        fx.read_changes(root, 7)
    with pytest.raises(ValueError, match="^catalog error: snapshot 8 not found$"):
        fx.read_changes(root, 8, 9)
    with pytest.raises(TypeError):
        fx.read_changes(root, s[0], s[1], "id")
    with pytest.raises(OverflowError):
        fx.read_changes(root, 2**63)
    one = str(tmp_path / "one")
    w = fx.TableWriter(one, dim=4)
    w.write_batch(["a"], [[1.0, 0, 0, 0]])
    w.commit()
    first = changes(fx, one)
    assert first["_change_type"].to_pylist() == ["insert"] and first["text"].to_pylist() == ["a"]
    with pytest.raises(ValueError, match="^catalog error: no such table"):
        fx.read_changes(str(tmp_path / "none"))


def test_unreadable_deletion_vector_follows_strict_deletes(fx, tmp_path, caplog):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, precision="f32", format_version=3)
    w.write_batch(["a", "b", "c"], [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0]], extra_columns={"id": [1, 2, 3]})
    first = w.commit()
    (hit,) = fx.search(root, [1.0, 0, 0, 0], top_k=1)
    fx.delete_rows(root, hit["file"], [1])
    t = changes(fx, root)
    assert t["id"].to_pylist() == [2] and t["_change_type"].to_pylist() == ["delete"]
    (dvd,) = (Path(root) / "default" / "table" / "metadata").glob("dv-*.dvd")
    raw = bytearray(dvd.read_bytes())
    raw[4:8] = b"\xff\xff\xff\xff"  # the bitmap's cookie
    dvd.write_bytes(bytes(raw))
    with pytest.raises(ValueError, match="deletion vector .* is damaged"):
        fx.read_changes(root)
    # Taken as empty: the kept file then shows no change.
    assert changes(fx, root, strict_deletes=False).num_rows == 0
    assert changes(fx, root, first, strict_deletes=False).num_rows == 0


def test_rows_of_files_before_an_added_column_get_its_default(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, precision="f32", format_version=3)
    w.write_batch(["a"], [[1.0, 0, 0, 0]], extra_columns={"id": [1]})
    first = w.commit()
    fx.add_column(root, "score", "long", initial_default=5)
    w = fx.TableWriter(root, dim=4, precision="f32")
    w.write_batch(["b"], [[0, 1.0, 0, 0]], extra_columns={"id": [2], "score": [9]})
    w.commit()
    fx.delete_where(root, "id", ["1"])
    t = changes(fx, root, first)
    assert t["id"].to_pylist() == [2, 1]
    assert t["score"].to_pylist() == [9, 5]
    assert t["_change_type"].to_pylist() == ["insert", "delete"]
    assert t.schema.field("embedding").type == pa.list_(pa.field("item", pa.float32(), False), 4)
    assert t["embedding"].to_pylist() == [[0, 1.0, 0, 0], [1.0, 0, 0, 0]]


def test_compaction_pairs_rewritten_rows_by_typed_keys(fx, tmp_path):
    """Keys of a timestamp and a text with nulls: a compaction rewrites
    every row, so each pairs with its own copy; a null pairs with a null and
    never with the text "NULL"."""
    root = str(tmp_path / "t")
    ts = [fx.TimestampNs(1_700_000_000_000_000_123), None, fx.TimestampNs(5), None]
    keys = ["NULL", None, "a|b", "a"]
    w = fx.TableWriter(root, dim=4, precision="f32")
    for i in (0, 2):
        w.write_batch([f"r{i}", f"r{i + 1}"], [[1.0, i, 0, 0], [1.0, i + 1, 0, 0]],
                      extra_columns={"ts": ts[i:i + 2], "k": keys[i:i + 2]})
    first = w.commit()
    assert fx.compact(root, min_files=2)["files_compacted"] == 1
    t = changes(fx, root, first, pk_columns=["ts", "k"], coalesce_updates=True)
    kinds = t["_change_type"].to_pylist()
    assert kinds == ["update_before", "update_after"] * 4
    texts = t["text"].to_pylist()
    assert [texts[j] for j in range(0, 8, 2)] == [texts[j] for j in range(1, 8, 2)]
    assert sorted(texts[::2]) == ["r0", "r1", "r2", "r3"]
    # Keyed by the text alone, "NULL" and null stay apart.
    t = changes(fx, root, first, pk_columns=["k"], coalesce_updates=True)
    pairs = [(a, b) for a, b, k in zip(t["k"].to_pylist(), t["k"].to_pylist()[1:], t["_change_type"].to_pylist())
             if k == "update_before"]
    assert sorted(pairs, key=str) == sorted([("NULL", "NULL"), (None, None), ("a|b", "a|b"), ("a", "a")], key=str)
    # The text "NULL" deleted and a null inserted: no update.
    compacted = fx.info(root)["snapshot_id"]
    fx.delete_where(root, "k", ["NULL"])
    w = fx.TableWriter(root, dim=4, precision="f32")
    w.write_batch(["r4"], [[1.0, 4, 0, 0]], extra_columns={"ts": [fx.TimestampNs(9)], "k": [None]})
    w.commit()
    t = changes(fx, root, compacted, pk_columns=["k"], coalesce_updates=True)
    assert list(zip(t["text"].to_pylist(), t["_change_type"].to_pylist())) == [("r4", "insert"), ("r0", "delete")]


@pytest.fixture
def rest_peer(tmp_path):
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fenwix-catalog" / "tests"))
    rest = pytest.importorskip("rest_peer")
    pytest.importorskip("sqlalchemy")
    with rest.RestPeer(tmp_path / "peer") as peer:
        yield peer


def test_changes_through_the_rest_catalog(fx, tmp_path, rest_peer):
    root, o = str(tmp_path / "t"), {"catalog": "rest", "rest_uri": rest_peer.url}

    def write(ids):
        w = fx.TableWriter(root, dim=4, precision="f32", catalog_opts=o)
        w.write_batch([f"t{i}" for i in ids], [[1.0, float(i), 0, 0] for i in ids], extra_columns={"id": list(ids)})
        return w.commit()

    s1 = write(range(10))
    s2 = write(range(10, 20))
    fx.delete_where(root, "id", ["3", "12"], catalog_opts=o)
    s3 = fx.info(root, catalog_opts=o)["snapshot_id"]
    assert fx.compact(root, min_files=2, catalog_opts=o)["files_compacted"] == 1
    s4 = fx.info(root, catalog_opts=o)["snapshot_id"]

    def kinds(start, end, **kw):
        t = changes(fx, root, start, end, catalog_opts=o, **kw)
        return sorted(zip(t["_change_type"].to_pylist(), t["id"].to_pylist()))

    assert kinds(s1, s2) == [("insert", i) for i in range(10, 20)]
    assert kinds(s2, s3) == [("delete", 3), ("delete", 12)]
    assert changes(fx, root, catalog_opts=o)["_snapshot_id"].to_pylist()[0] == s4
    # The merge rewrote the rows of the first file: updates, but for the
    # deleted one; the second file's rows are new since s1.
    want = sorted([("delete", 3)] + [("update_after", i) for i in range(10) if i != 3] +
                  [("update_before", i) for i in range(10) if i != 3] +
                  [("insert", i) for i in range(10, 20) if i != 12])
    assert kinds(s1, s4, pk_columns=["id"], coalesce_updates=True) == want


def test_rows_of_a_renamed_column_are_read_and_deleted_by_field_id(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, precision="f32")
    w.write_batch(["a", "b"], [[1.0, 0, 0, 0], [0, 1.0, 0, 0]], extra_columns={"id": [1, 2]})
    first = w.commit()
    fx.rename_column(root, "id", "doc_id")
    fx.delete_where(root, "doc_id", ["2"])
    t = changes(fx, root, first)
    assert "id" not in t.column_names
    assert list(zip(t["doc_id"].to_pylist(), t["_change_type"].to_pylist())) == [(2, "delete")]


def test_a_range_across_memory_decay_shows_the_rewritten_rows_as_updates(fx, tmp_path):
    root = str(tmp_path / "t")
    today = np.datetime64("now", "D")
    seen = [str(today - np.timedelta64(d, "D")) for d in (5, 2)] + [None]
    w = fx.TableWriter(root, dim=4, precision="f32")
    w.write_batch(["a", "b", "c"], [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0]],
                  extra_columns={"id": [1, 2, 3], "last_accessed_at": seen})
    first = w.commit()
    assert fx.decay_memories(root, decay_lambda=0.1) == 1
    t = changes(fx, root, first, pk_columns=["id"], coalesce_updates=True)
    kinds = t["_change_type"].to_pylist()
    assert kinds == ["update_before", "update_after"] * 3
    assert t["id"].to_pylist() == [1, 1, 2, 2, 3, 3]
    weights = t["recency_weight"].to_pylist()
    assert weights[0] is None and 0 < weights[1] < weights[3] < 1 and weights[5] == 1.0


def test_an_added_file_whose_rows_are_all_deleted_adds_nothing(fx, tmp_path):
    root = str(tmp_path / "t")

    def write(ids):
        w = fx.TableWriter(root, dim=4, precision="f32", format_version=3)
        w.write_batch([f"t{i}" for i in ids], [[1.0, float(i), 0, 0] for i in ids], extra_columns={"id": ids})
        return w.commit()

    first = write([1])
    write([2, 3])
    (path,) = {f for (f, _), row in live_rows(root, current_snapshot(root)).items() if row[0] == 2}
    fx.delete_rows(root, path, [0, 1])
    t = changes(fx, root, first)
    assert t.num_rows == 0 and t.column_names == CHANGE_COLUMNS

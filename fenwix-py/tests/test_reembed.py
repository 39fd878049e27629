"""migrate_embeddings, backfill_vector_column and decay_memories: every row
survives with its columns, the new vectors answer searches, failures leave
the table as it was, and pyarrow reads the rewritten files."""
import glob
import json
import math
import os
import re
import zlib

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

DIM = 8


def vec_of(text, dim=DIM, salt=0):
    """A fixed vector per text: what a deterministic embedding model gives."""
    rng = np.random.default_rng(zlib.crc32(f"{salt}:{text}".encode()))
    return rng.standard_normal(dim).astype(np.float32)


class Embedder:
    def __init__(self, salt=1, dim=DIM, fail_on_call=None):
        self.salt, self.dim, self.fail_on_call = salt, dim, fail_on_call
        self.calls = []

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail_on_call is not None and len(self.calls) == self.fail_on_call:
            raise RuntimeError("boom")
        return [vec_of(t, self.dim, self.salt).tolist() for t in texts]


def metadata(root):
    files = glob.glob(os.path.join(root, "default/table/metadata/v*.metadata.json"))
    last = max(files, key=lambda p: int(re.search(r"v(\d+)\.metadata", p).group(1)))
    with open(last) as f:
        return json.load(f)


def snapshots(root):
    return len(metadata(root).get("snapshots", []))


def make_table(fx, root, batches=3, rows=5, precision="f32", extra=None):
    w = fx.TableWriter(root, dim=DIM, precision=precision, format_version=3)
    n = 0
    for _ in range(batches):
        texts = [f"doc {n + i}" for i in range(rows)]
        cols = {"n": list(range(n, n + rows))}
        if extra:
            cols.update(extra(n, rows))
        w.write_batch(texts, [vec_of(t).tolist() for t in texts], extra_columns=cols)
        n += rows
    w.commit()
    return [f"doc {i}" for i in range(n)]


def hits_for(fx, root, text, salt, top_k=1):
    return fx.search_with_data(root, vec_of(text, salt=salt).tolist(), top_k=top_k)


def nearest_text(fx, root, text, salt):
    data = pa.ipc.open_file(hits_for(fx, root, text, salt)).read_all()
    return data.column("text")[0].as_py()


def text_of_hit(hit):
    return pq.read_table(hit["file"].removeprefix("file://")).column("text")[hit["row_id"]].as_py()


@pytest.mark.parametrize("strategy,commits", [("dual_write_then_cutover", 1), ("atomic_replace", 3)])
def test_migration_moves_every_row_to_the_new_column(fx, tmp_path, strategy, commits):
    root = str(tmp_path)
    texts = make_table(fx, root)
    hit = fx.search(root, vec_of("doc 0").tolist(), top_k=1)[0]
    fx.delete_rows(root, hit["file"], [hit["row_id"]])
    before = snapshots(root)
    progress, props_seen = [], []

    def on_progress(p):
        progress.append((p["files_done"], p["files_total"], p["rows_migrated"]))
        props_seen.append(metadata(root)["properties"].get("fenwix.vector-column", "embedding"))

    emb = Embedder(salt=2)
    assert fx.migrate_embeddings(root, "embedding", "embedding_v2", emb, text_column="text",
                                 strategy=strategy, batch_size=2, on_progress=on_progress) is None
    assert snapshots(root) - before == commits
    assert [p[:2] for p in progress] == [(1, 3), (2, 3), (3, 3)]
    assert progress[-1][2] == 14  # one row was deleted before
    # The active column switches only with the last commit (atomic replace
    # reports each file after its commit, dual write before the cutover).
    last = "embedding_v2" if strategy == "atomic_replace" else "embedding"
    assert props_seen == ["embedding", "embedding", last]
    assert metadata(root)["properties"]["fenwix.vector-column"] == "embedding_v2"
    assert all(len(c) <= 2 for c in emb.calls)
    assert sorted(t for c in emb.calls for t in c) == sorted(texts[1:])
    # The new vectors answer: each text's new vector finds its own row.
    for t in texts[1:]:
        assert nearest_text(fx, root, t, salt=2) == t
    # The migrated table compacts like any other and keeps answering.
    assert fx.compact(root, min_files=2)["files_compacted"] == 1
    for t in texts[1:]:
        assert nearest_text(fx, root, t, salt=2) == t
    # The deleted row stays deleted; the other columns are kept.
    live = [r for f in live_files(fx, root) for r in pq.read_table(f).to_pylist()]
    assert sorted(r["n"] for r in live) == list(range(1, 15))
    assert all(r["text"] == f"doc {r['n']}" for r in live)
    # duckdb reads the same live rows from the table's metadata.
    from test_field_ids import metadata_file, readers
    _, con = readers()
    got = con.execute(f"SELECT n, text FROM iceberg_scan('{metadata_file(root)}')").fetchall()
    assert sorted(got) == [(n, f"doc {n}") for n in range(1, 15)]


def live_files(fx, root):
    """The data files of the current snapshot, read with fastavro."""
    import fastavro
    doc = metadata(root)
    snap = next(s for s in doc["snapshots"] if s["snapshot-id"] == doc["current-snapshot-id"])
    files = []
    for m in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if m["content"] != 0:
            continue
        for e in fastavro.reader(open(m["manifest_path"].removeprefix("file://"), "rb")):
            if e["status"] != 2:
                files.append(e["data_file"]["file_path"].removeprefix("file://"))
    return files


def test_atomic_replace_failure_part_way_keeps_the_old_column_searchable(fx, tmp_path):
    root = str(tmp_path)
    texts = make_table(fx, root)
    emb = Embedder(salt=2, fail_on_call=2)
    with pytest.raises(ValueError, match=r"^invalid argument: RuntimeError: boom$"):
        fx.migrate_embeddings(root, "embedding", "embedding_v2", emb, text_column="text",
                              strategy="atomic_replace", batch_size=100)
    assert metadata(root)["properties"].get("fenwix.vector-column", "embedding") == "embedding"
    # Every row, the migrated file's too, is found by its old vector.
    for t in texts:
        assert nearest_text(fx, root, t, salt=0) == t
    # A second run finishes the job.
    fx.migrate_embeddings(root, "embedding", "embedding_v2", Embedder(salt=2), text_column="text",
                          strategy="atomic_replace")
    for t in texts:
        assert nearest_text(fx, root, t, salt=2) == t


def test_dual_write_failure_leaves_the_table_unchanged(fx, tmp_path):
    root = str(tmp_path)
    make_table(fx, root)
    before = metadata(root)
    with pytest.raises(ValueError, match="RuntimeError: boom"):
        fx.migrate_embeddings(root, "embedding", "embedding_v2", Embedder(fail_on_call=3),
                              text_column="text", batch_size=5)
    after = metadata(root)
    assert after["current-snapshot-id"] == before["current-snapshot-id"]
    assert after["properties"] == before["properties"]


@pytest.mark.parametrize("call,exc,text", [
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(), strategy="Atomic_replace"),
     ValueError, "unknown strategy 'Atomic_replace' — use atomic_replace or dual_write_then_cutover"),
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(), strategy=None), TypeError, ""),
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(), batch_size=-1), OverflowError, ""),
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", lambda t: "no"),
     ValueError, "embed_fn must return list[list[float]]"),
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(), text_column="nope"),
     ValueError, "text column 'nope' not found in Parquet file"),
    (lambda fx, r: fx.backfill_vector_column(r, "never", Embedder()),
     ValueError, "column 'never' not found — call add_vector_column first"),
])
def test_refusals(fx, tmp_path, call, exc, text):
    root = str(tmp_path)
    make_table(fx, root, batches=1)
    before = metadata(root)["current-snapshot-id"]
    with pytest.raises(exc, match=re.escape(text) if text else None):
        call(fx, root)
    assert metadata(root)["current-snapshot-id"] == before


def test_i8_table_migrates_without_decoding_its_old_vectors(fx, tmp_path):
    root = str(tmp_path)
    texts = make_table(fx, root, batches=2, precision="i8")
    fx.migrate_embeddings(root, "embedding", "embedding_v2", Embedder(salt=3), text_column="text")
    for t in texts:
        assert text_of_hit(fx.search(root, vec_of(t, salt=3).tolist(), top_k=1)[0]) == t


def test_backfill_fills_each_file_once(fx, tmp_path):
    root = str(tmp_path)
    texts = make_table(fx, root)
    fx.add_vector_column(root, "image", 4, metric="euclidean", precision="f32")
    props = dict(metadata(root)["properties"])
    emb = Embedder(salt=5, dim=4)
    assert fx.backfill_vector_column(root, "image", emb, text_column="text") is None
    assert sorted(t for c in emb.calls for t in c) == sorted(texts)
    runs = len(emb.calls)
    fx.backfill_vector_column(root, "image", emb, text_column="text", batch_size=0)  # nothing to do
    assert len(emb.calls) == runs
    assert metadata(root)["properties"] == props
    for t in texts:
        hit = fx.search_multimodal(root, [("image", vec_of(t, 4, 5).tolist(), 1.0)], top_k=1)[0]
        assert text_of_hit(hit) == t
        # The old column still answers too.
        assert nearest_text(fx, root, t, salt=0) == t


def test_decay_weights_follow_the_days_since_access(fx, tmp_path):
    root = str(tmp_path)
    today = np.datetime64("now", "D")

    def extra(start, rows):
        dates = [str(today - np.timedelta64(10, "D")) + "T10:30:00Z", str(today - 1)[:10] + " 23:59",
                 None, str(today + 3), "2024-1-15 10:00"]
        return {"last_accessed_at": dates[:rows]}

    texts = make_table(fx, root, batches=2, rows=5, extra=extra)
    assert fx.decay_memories(root, decay_lambda=0.1) == 2
    weights = sorted((r["n"] % 5, r["recency_weight"])
                     for f in live_files(fx, root) for r in pq.read_table(f).to_pylist())
    expect = {0: np.float32(math.exp(-1.0)), 1: np.float32(math.exp(-0.1)), 2: 1.0, 3: 1.0, 4: 1.0}
    for k, w in weights:
        assert w == pytest.approx(float(expect[k]), rel=1e-6)
    # The decayed table still finds its rows, by the vectors it had.
    for t in texts:
        assert nearest_text(fx, root, t, salt=0) == t
    # A table without the column is left alone.
    other = str(tmp_path / "plain")
    make_table(fx, other, batches=1)
    before = snapshots(other)
    assert fx.decay_memories(other) == 0
    assert snapshots(other) == before


def two_file_table(fx, root):
    """A v3 table of two files: one holding docs a and b, one holding c."""
    today = str(np.datetime64("now", "D"))
    w = fx.TableWriter(root, dim=DIM, format_version=3)
    for docs in (["a", "b"], ["c"]):
        texts = [f"{d} text" for d in docs]
        w.write_batch(texts, [vec_of(t).tolist() for t in texts],
                      extra_columns={"doc": docs, "last_accessed_at": [today] * len(docs)})
    w.commit()
    return next(f for f in live_files(fx, root) if pq.read_table(f).num_rows == 2)


@pytest.mark.parametrize("delete", ["rows", "where"])
@pytest.mark.parametrize("rewrite", [
    lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(salt=2), text_column="text"),
    lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(salt=2), text_column="text",
                                        strategy="atomic_replace"),
    lambda fx, r: (fx.add_vector_column(r, "v2", DIM),
                   fx.backfill_vector_column(r, "v2", Embedder(salt=2), text_column="text")),
    lambda fx, r: fx.decay_memories(r),
], ids=["dual_write", "atomic_replace", "backfill", "decay"])
def test_a_file_without_live_rows_is_dropped_by_rewrites(fx, tmp_path, delete, rewrite):
    root = str(tmp_path)
    emptied = two_file_table(fx, root)
    if delete == "rows":
        fx.delete_rows(root, "file://" + emptied, [0, 1])
    else:
        fx.delete_where(root, "doc", ["a", "b"])
    rewrite(fx, root)
    files = live_files(fx, root)
    assert len(files) == 1 and emptied not in files
    assert pq.read_table(files[0]).column("doc").to_pylist() == ["c"]
    migrated = metadata(root)["properties"].get("fenwix.vector-column") == "e2"
    hits = fx.search(root, vec_of("c text", salt=2 if migrated else 0).tolist(), top_k=5)
    assert [text_of_hit(h) for h in hits] == ["c text"]
    from test_field_ids import check
    check(root, ["doc"], [("c",)])


def stop_atomic_migration(fx, root):
    """An atomic-replace migration whose embed_fn raises on its second call:
    one file migrated, the old column still active."""
    with pytest.raises(ValueError, match="boom"):
        fx.migrate_embeddings(root, "embedding", "e2", Embedder(salt=2, fail_on_call=2),
                              text_column="text", strategy="atomic_replace")


KILLED_MIGRATION = """
import os, signal, sys, _fenwix as fx
calls = []
def embed(texts):
    calls.append(texts)
    if len(calls) == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    return [[float(len(t))] + [1.0] * 7 for t in texts]
fx.migrate_embeddings(sys.argv[1], "embedding", "e2", embed, text_column="text", strategy="atomic_replace")
"""


def kill_atomic_migration(fx, root):
    """The same migration, its process killed by SIGKILL inside the second
    embed_fn call."""
    import signal
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", KILLED_MIGRATION, root], env=env, timeout=120)
    assert done.returncode == -signal.SIGKILL


@pytest.mark.parametrize("migrate,column,salt", [
    (lambda fx, r: fx.migrate_embeddings(r, "embedding", "e2", Embedder(salt=2), text_column="text"),
     "e2", 2),
    (lambda fx, r: (fx.migrate_embeddings(r, "embedding", "e2", Embedder(salt=2), text_column="text"),
                    fx.migrate_embeddings(r, "e2", "e3", Embedder(salt=3), text_column="text")),
     "e3", 3),
    (stop_atomic_migration, "embedding", 0),
    (kill_atomic_migration, "embedding", 0),
], ids=["migrated", "migrated_twice", "atomic_replace_stopped", "atomic_replace_killed"])
@pytest.mark.parametrize("named", [True, False], ids=["writer_names_column", "default_writer"])
def test_files_written_after_a_migration_combine_with_the_migrated_ones(
        fx, tmp_path, migrate, column, salt, named):
    root = str(tmp_path)
    w = fx.TableWriter(root, dim=DIM)
    for docs in (["a", "b"], ["x"]):
        texts = [f"{d} text" for d in docs]
        w.write_batch(texts, [vec_of(t).tolist() for t in texts], extra_columns={"doc": docs})
    w.commit()
    first = metadata(root)["current-snapshot-id"]
    migrate(fx, root)
    # The writes after it carry vectors of the active column.
    for doc in ("c", "d"):
        w = fx.TableWriter(root, dim=DIM, **({"vector_column": column} if named else {}))
        w.write_batch([f"{doc} text"], [vec_of(f"{doc} text", salt=salt).tolist()],
                      extra_columns={"doc": [doc]})
        w.commit()
    docs = ["a", "b", "c", "d", "x"]

    def fetched():
        t = pa.ipc.open_file(fx.search_with_data(root, vec_of("c text", salt=salt).tolist(),
                                                 top_k=10)).read_all()
        assert t.column("text")[0].as_py() == "c text"
        # Each row's decoded vector is its own, whichever file holds it.
        for text, v in zip(t.column("text").to_pylist(), t.column(column).to_pylist()):
            want = vec_of(text, salt=salt if text[0] in "cd" or column != "embedding" else 0)
            assert np.allclose(v, want, atol=1e-2), text
        return sorted(t.column("doc").to_pylist())

    assert fetched() == docs
    snaps = [s["snapshot-id"] for s in metadata(root)["snapshots"]]
    last = pa.ipc.open_file(pa.BufferReader(fx.read_changes(root, snaps[-2], snaps[-1]))).read_all()
    assert last.column("doc").to_pylist() == ["d"]
    # Across the migration: the rows written since are inserts, the
    # rewritten ones updates.
    span = pa.ipc.open_file(pa.BufferReader(fx.read_changes(
        root, first, snaps[-1], pk_columns=["doc"], coalesce_updates=True))).read_all()
    kinds = sorted(zip(span.column("doc").to_pylist(), span.column("_change_type").to_pylist()))
    migrated = sorted({d for d, k in kinds if k != "insert"})
    assert [d for d, k in kinds if k == "insert"] == ["c", "d"]
    assert migrated in (["a", "b", "x"], ["a", "b"], ["x"])
    assert kinds.count((migrated[0], "update_after")) == 1
    assert fx.compact(root, min_files=2)["files_compacted"] >= 1
    assert fetched() == docs
    from test_field_ids import check
    check(root, ["doc"], [(d,) for d in docs])


@pytest.mark.parametrize("rows", [30, 40, 64])
def test_a_backfilled_column_answers_after_an_equality_delete(fx, tmp_path, rows):
    root = str(tmp_path)
    texts = [f"r{i}" for i in range(rows)]
    w = fx.TableWriter(root, dim=16)
    w.write_batch(texts, [vec_of(t, 16).tolist() for t in texts], extra_columns={"doc": texts})
    w.commit()
    fx.add_vector_column(root, "v2", DIM)
    fx.backfill_vector_column(root, "v2", Embedder(salt=4), text_column="text")
    fx.delete_where(root, "doc", ["r1"])
    vecs = np.array([vec_of(t, salt=4) for t in texts])
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    for target in (1, 2, 5):
        # Near a row, so the deleted one is among the candidates.
        q = vecs[target] + 0.1 * vec_of(f"q{target}")
        cos = unit @ (q / np.linalg.norm(q))
        cos[1] = -np.inf
        want = set(np.argsort(-cos)[:10].tolist())
        hits = fx.search_multimodal(root, [("v2", q.tolist(), 1.0)], top_k=10)
        assert {h["row_id"] for h in hits} == want


def test_files_written_after_a_backfill_contribute_nothing_to_its_column(fx, tmp_path):
    root = str(tmp_path)
    texts = [f"r{i}" for i in range(10)]
    w = fx.TableWriter(root, dim=16)
    w.write_batch(texts, [vec_of(t, 16).tolist() for t in texts])
    w.commit()
    fx.add_vector_column(root, "v2", DIM)
    fx.backfill_vector_column(root, "v2", Embedder(salt=4), text_column="text")
    later = [f"u{i}" for i in range(5)]
    w = fx.TableWriter(root, dim=16)
    w.write_batch(later, [vec_of(t, 16).tolist() for t in later])
    w.commit()
    q = vec_of("r3", salt=4)
    hits = fx.search_multimodal(root, [("v2", q.tolist(), 1.0)], top_k=20)
    assert sorted(text_of_hit(h) for h in hits) == sorted(texts)
    assert text_of_hit(hits[0]) == "r3"
    # The other column still reaches the later file's rows.
    both = fx.search_multimodal(root, [("v2", q.tolist(), 1.0), ("embedding", vec_of("u2", 16).tolist(), 1.0)],
                                top_k=20)
    assert sorted(text_of_hit(h) for h in both) == sorted(texts + later)


# Another process: for each job it reads (a JSON line), waits until a data
# file with the job's prefix that was not there before appears (none: at
# once), commits the job's equality delete and answers "done". A callback
# may not call the module itself, so deletes made while a call runs come
# from here.
DELETER = r"""
import json, os, sys, time
import _fenwix as fx
for line in sys.stdin:
    job = json.loads(line)
    deadline = time.monotonic() + 30
    while job["prefix"] and time.monotonic() < deadline and not any(
            n.startswith(job["prefix"]) and n not in job["before"] for n in os.listdir(job["dir"])):
        time.sleep(0.001)
    fx.delete_where(job["root"], job["column"], job["values"])
    print("done", flush=True)
"""


class Deleter:
    def __init__(self, fx):
        import subprocess
        import sys
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(fx.__file__)] + sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", DELETER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def send(self, root, column, values, prefix=""):
        data = os.path.join(root, "data")
        job = {"root": root, "dir": data, "before": os.listdir(data), "prefix": prefix,
               "column": column, "values": values}
        self.proc.stdin.write(json.dumps(job) + "\n")
        self.proc.stdin.flush()

    def done(self):
        assert self.proc.stdout.readline() == "done\n"


@pytest.fixture
def deleter(fx):
    d = Deleter(fx)
    yield d
    d.proc.stdin.close()
    d.proc.wait(timeout=30)


class DeletingEmbedder(Embedder):
    """Has `deleter` commit a delete inside its first call, and waits for it."""

    def __init__(self, deleter, root, column, values, **kw):
        super().__init__(**kw)
        self.job = (deleter, root, column, values)

    def __call__(self, texts):
        if not self.calls:
            deleter, root, column, values = self.job
            deleter.send(root, column, values)
            deleter.done()
        return super().__call__(texts)


def duck_values(root, column):
    from test_field_ids import metadata_file, readers
    _, con = readers()
    return sorted(r[0] for r in con.execute(f"SELECT {column} FROM iceberg_scan('{metadata_file(root)}')").fetchall())


def test_deletes_committed_while_a_dual_write_migration_runs_stay_deleted(fx, tmp_path, deleter):
    root = str(tmp_path)
    make_table(fx, root, batches=3, rows=5)
    gone = {1, 7, 13}  # one row of each file
    embed = DeletingEmbedder(deleter, root, "n", [str(n) for n in sorted(gone)], salt=2)
    fx.migrate_embeddings(root, "embedding", "e2", embed, text_column="text",
                          strategy="dual_write_then_cutover")
    live = sorted(set(range(15)) - gone)
    got = pa.ipc.open_file(fx.search_with_data(root, vec_of("doc 0", salt=2).tolist(), top_k=20)).read_all()
    assert sorted(got.column("n").to_pylist()) == live
    assert duck_values(root, "n") == live


def test_deletes_from_another_process_survive_decay_and_dual_write_migrations(fx, tmp_path, deleter):
    import random
    rng = random.Random(7)
    root = str(tmp_path / "t")
    files, rows = 6, 300
    w = fx.TableWriter(root, dim=DIM, precision="f32", format_version=3)
    for f in range(files):
        docs = [f"d{f * rows + i}" for i in range(rows)]
        w.write_batch(docs, [vec_of(d).tolist() for d in docs],
                      extra_columns={"doc": docs, "last_accessed_at": ["2024-01-15"] * rows})
    w.commit()
    live = {f"d{i}" for i in range(files * rows)}
    column, salt = "embedding", 0
    for round_ in range(6):
        ids = rng.sample(sorted(live), 3)
        if round_ % 2 == 0:
            # The delete lands once decay has stored its first rewritten file.
            deleter.send(root, "doc", ids, prefix="decayed-")
            fx.decay_memories(root, decay_lambda=0.05)
            deleter.done()
        else:
            new = f"m{round_}"
            fx.migrate_embeddings(root, column, new, DeletingEmbedder(deleter, root, "doc", ids, salt=round_),
                                  text_column="text", strategy="dual_write_then_cutover")
            column, salt = new, round_
        live -= set(ids)
        assert duck_values(root, "doc") == sorted(live), f"round {round_}"
        for d in ids:
            got = pa.ipc.open_file(fx.search_with_data(root, vec_of(d, salt=salt).tolist(), top_k=5)).read_all()
            assert d not in got.column("doc").to_pylist(), f"round {round_}: {d} came back"

"""TableWriter, the searches and the deletes, from Python, against a local
folder; pyarrow reads what search_with_data returns."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest


def clustered(n, dim, clusters, seed):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 4
    labels = rng.integers(0, clusters, n)
    return (centers[labels] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def cosine_top(data, q, k):
    dn = data / np.linalg.norm(data, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q)
    return np.argsort(-(dn @ qn), kind="stable")[:k]


@pytest.fixture
def table(fx, tmp_path):
    """300 rows in two files, texts about cats or dogs, BM25 statistics on."""
    root = str(tmp_path / "t")
    vecs = clustered(300, 16, 6, seed=1)
    texts = [f"row {i} talks about {'cats' if i % 3 == 0 else 'dogs'}" for i in range(300)]
    w = fx.TableWriter(root, dim=16, precision="f32", bm25_text_column="text", format_version=3)
    w.write_batch(texts[:150], vecs[:150].tolist(), extra_columns={"doc": [str(i) for i in range(150)]})
    w.write_batch(texts[150:], vecs[150:].tolist(), extra_columns={"doc": [str(i) for i in range(150, 300)]})
    assert w.commit() > 0
    return root, vecs, texts


def located(hits, files):
    return [(files.index(h["file"]) * 150 + h["row_id"]) for h in hits]


def file_order(fx, root, vecs):
    # The file of row 0 and of row 150, as the searches name them.
    a = fx.search(root, vecs[0].tolist(), top_k=1)[0]["file"]
    b = fx.search(root, vecs[150].tolist(), top_k=1)[0]["file"]
    return [a, b]


def test_exact_vector_is_its_own_neighbour_and_rows_come_back_as_arrow(fx, table):
    root, vecs, texts = table
    hits = fx.search(root, vecs[42].tolist(), top_k=5)
    assert [list(h) for h in hits] == [["row_id", "distance", "file"]] * 5
    assert hits[0]["row_id"] == 42 and abs(hits[0]["distance"]) < 1e-5
    assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)

    data = fx.search_with_data(root, vecs[42].tolist(), top_k=5)
    t = pa.ipc.open_file(pa.BufferReader(data)).read_all()
    assert t.num_rows == 5
    assert t.schema.names[-1] == "_distance" and t.schema.field("_distance").type == pa.float32()
    assert t.schema.names.count("embedding") == 1
    d = t.column("_distance").to_pylist()
    assert d == sorted(d)
    assert t.column("text")[0].as_py() == texts[42]
    assert t.column("doc")[0].as_py() == "42"
    assert np.allclose(t.column("embedding")[0].values.to_numpy(), vecs[42])


def test_no_hits_give_an_empty_list_and_an_empty_ipc_file(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 4)
    assert fx.search(root, [1, 0, 0, 0]) == []
    t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0]))).read_all()
    assert t.num_rows == 0 and t.num_columns == 0


def test_text_and_hybrid_search(fx, table):
    root, vecs, texts = table
    files = file_order(fx, root, vecs)
    hits = fx.search_text(root, "cats", top_k=10, text_column="text")
    assert len(hits) == 10
    assert all(h["distance"] < 0 for h in hits)
    assert all(located([h], files)[0] % 3 == 0 for h in hits)
    # Row 2 talks about dogs; asking for cats pulls cat rows near it up.
    hybrid = fx.search(root, vecs[2].tolist(), top_k=10, hybrid_text="cats", text_column="text", bm25_weight=0.9)
    rows = located(hybrid, files)
    assert sum(r % 3 == 0 for r in rows) > sum(r % 3 == 0 for r in located(fx.search(root, vecs[2].tolist()), files))
    with pytest.raises(ValueError, match=r"top_k 100001 exceeds maximum supported value \(100000\)"):
        fx.search_text(root, "cats", top_k=100001, text_column="text")
    with pytest.raises(ValueError, match=r"top_k 100001 exceeds maximum supported value \(100000\)"):
        fx.search(root, vecs[0].tolist(), top_k=100001)
    with pytest.raises(OverflowError):
        fx.search(root, vecs[0].tolist(), top_k=-1)


def test_recall_against_brute_force_over_several_files(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(5000, 32, 40, seed=7)
    w = fx.TableWriter(root, dim=32, precision="f32")
    for i in range(0, 5000, 1000):
        w.write_batch([f"t{j}" for j in range(i, i + 1000)], vecs[i:i + 1000].tolist())
    w.commit()
    assert fx.info(root)["files"] == 5
    rng = np.random.default_rng(3)
    found = 0
    for qi in rng.integers(0, 5000, 50):
        q = vecs[qi] + rng.standard_normal(32).astype(np.float32) * 0.1
        truth = set(cosine_top(vecs, q, 10).tolist())
        t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, q.tolist(), top_k=10))).read_all()
        got = {int(x[1:]) for x in t.column("text").to_pylist()}
        found += len(truth & got)
    assert found / 500 >= 0.95


def test_deleted_rows_never_come_back(fx, table):
    root, vecs, texts = table
    h = fx.search(root, vecs[10].tolist(), top_k=1)[0]
    assert fx.delete_rows(root, h["file"], range(10, 11)) is None
    assert all(x["row_id"] != 10 or x["file"] != h["file"]
               for x in fx.search(root, vecs[10].tolist(), top_k=20))
    assert fx.delete_where(root, "doc", ["0", "3"]) is None
    gone = {texts[0], texts[3], texts[10]}
    for q in (0, 3, 10):
        t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, vecs[q].tolist(), top_k=50))).read_all()
        assert not gone & set(t.column("text").to_pylist())
    assert not any(x["row_id"] in (0, 3) and x["file"] == h["file"]
                   for x in fx.search_text(root, "cats", top_k=300, text_column="text"))
    with pytest.raises(TypeError):
        fx.delete_where(root, "doc", "03")
    with pytest.raises(OverflowError):
        fx.delete_rows(root, h["file"], [4294967296])
    with pytest.raises(ValueError, match="not found in current snapshot"):
        fx.delete_rows(root, "file:///nowhere.parquet", [1])


def test_delete_rows_on_a_version_two_table_changes_nothing(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b"], [[1, 0, 0, 0], [0, 1, 0, 0]])
    snap = w.commit()
    f = fx.search(root, [1, 0, 0, 0], top_k=1)[0]["file"]
    with pytest.raises(ValueError) as e:
        fx.delete_rows(root, f, [0])
    assert str(e.value) == ("invalid argument: Deletion Vectors require Iceberg V3 table (got format-version=2). "
                            "Recreate the table with format_version=3.")
    assert fx.info(root)["snapshot_id"] == snap
    assert not list((Path(root) / "default" / "table" / "metadata").glob("dv-*"))
    assert len(fx.search(root, [1, 0, 0, 0], top_k=5)) == 2


def test_embed_fn_is_used_when_no_vectors_are_given(fx, tmp_path):
    root = str(tmp_path / "t")
    seen = []

    def embed(texts):
        seen.append(list(texts))
        return [(len(t), 1, 0, 0) for t in texts]  # tuples of ints are accepted

    w = fx.TableWriter(root, dim=4, embed_fn=embed)
    w.write_batch(["a", "bbb"])
    w.write_batch(["cc"], [[0, 0, 1, 0]])  # given vectors win
    assert seen == [["a", "bbb"]]
    w.commit()
    assert fx.info(root)["rows"] == 3
    assert fx.search(root, [0, 0, 1, 0], top_k=1)[0]["distance"] == pytest.approx(0, abs=1e-3)


def test_embed_fn_failure_reaches_the_caller_and_stages_nothing(fx, tmp_path):
    root = str(tmp_path / "t")

    class Boom(RuntimeError):
        pass

    def bad(texts):
        raise Boom("model offline")

    w = fx.TableWriter(root, dim=4, embed_fn=bad)
    with pytest.raises(ValueError) as e:
        w.write_batch(["a"])
    assert str(e.value) == "embed_fn error: test_embed_fn_failure_reaches_the_caller_and_stages_nothing.<locals>.Boom: model offline"
    assert isinstance(e.value.__cause__, Boom)

    w2 = fx.TableWriter(root, dim=4, embed_fn=lambda t: "nope")
    with pytest.raises(ValueError, match=r"^embed_fn must return list\[list\[float\]\]: TypeError"):
        w2.write_batch(["a"])
    assert w.commit() == 0 and w2.commit() == 0
    assert fx.info(root)["rows"] == 0


def test_writer_lifecycle_errors(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    with pytest.raises(ValueError, match="^embeddings is required when embed_fn was not set on TableWriter$"):
        w.write_batch(["a"])
    with pytest.raises(ValueError, match="embedding count"):
        w.write_batch(["a", "b"], [[1, 0, 0, 0]])
    with pytest.raises(ValueError):
        w.write_batch(["a"], [[1, 0, 0]])
    # An empty batch is refused before anything is stored.
    with pytest.raises(ValueError, match="^invalid argument: cannot write an empty batch: it has no rows$"):
        w.write_batch([], [])
    assert not list(tmp_path.rglob("*.parquet"))
    assert w.commit() == 0
    for call in (lambda: w.commit(), lambda: w.write_batch(["a"], [[1, 0, 0, 0]])):
        with pytest.raises(ValueError, match="^TableWriter already committed$"):
            call()
    with pytest.raises(TypeError):
        fx.TableWriter(root, partition_fields=[["region", "identity", "string"]])
    with pytest.raises(ValueError, match="unknown metric"):
        fx.TableWriter(root, metric="hamming")
    for bad, text in (({"dim": 0}, r"dim must be at least 1 \(got 0\)"),
                      ({"hnsw_m": 1}, r"hnsw_m must be at least 2 \(got 1\)")):
        with pytest.raises(ValueError, match=text):
            fx.TableWriter(str(tmp_path / "never"), **bad)
    assert not (tmp_path / "never").exists()
    assert fx.TableWriter.write_batch.__text_signature__ == "($self, texts, embeddings=None, extra_columns=None)"
    assert fx.TableWriter.commit.__text_signature__ == "($self)"


def test_reentrant_use_is_refused(fx, tmp_path):
    holder = {}

    def embed(texts):
        holder["w"].commit()
        return [[1, 0, 0, 0]]

    holder["w"] = fx.TableWriter(str(tmp_path / "t"), dim=4, embed_fn=embed)
    with pytest.raises(ValueError) as e:
        holder["w"].write_batch(["a"])
    assert isinstance(e.value.__cause__, RuntimeError) and str(e.value.__cause__) == "Already borrowed"


def test_a_damaged_table_is_raised_not_replaced(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a"], [[1, 0, 0, 0]])
    w.commit()
    meta = Path(root) / "default" / "table" / "metadata"
    current = meta / f"v{(meta / 'version-hint.text').read_text().strip()}.metadata.json"
    good = current.read_bytes()
    current.write_bytes(b"{ not json")
    with pytest.raises(ValueError):
        fx.TableWriter(root, dim=4)
    current.write_bytes(good)
    assert fx.info(root)["rows"] == 1


def test_idempotent_write_lands_once(fx, tmp_path):
    root = str(tmp_path / "t")
    for _ in range(2):
        w = fx.TableWriter(root, dim=4)
        w.write_batch_idempotent(["a", "b"], [[1, 0, 0, 0], [0, 1, 0, 0]], "run-7/task-1")
        w.write_batch_idempotent(["a", "b"], [[1, 0, 0, 0], [0, 1, 0, 0]], "run-7/task-1")
        w.commit()
    assert fx.info(root)["rows"] == 2


def test_ivf_pq_and_multi_column_writes(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(600, 16, 8, seed=2)
    w = fx.TableWriter(root, dim=16)
    w.write_batch_ivf_pq([f"r{i}" for i in range(600)], vecs.tolist())
    w.commit()
    assert fx.search(root, vecs[5].tolist(), top_k=1, rerank_factor=4)[0]["row_id"] == 5

    root2 = str(tmp_path / "m")
    img = clustered(50, 8, 3, seed=4)
    w = fx.TableWriter(root2, dim=16)
    with pytest.raises(ValueError, match="^write_batch_multi requires at least one column$"):
        w.write_batch_multi(["x"], [])
    w.write_batch_multi([f"r{i}" for i in range(50)],
                        [(fx.VectorColSpec("embedding", 16), vecs[:50].tolist()),
                         (fx.VectorColSpec("image", 8, modality="image"), img.tolist())])
    w.commit()
    hits = fx.search_multimodal(root2, [("embedding", vecs[9].tolist(), 0.7), ("image", img[9].tolist(), 0.3)],
                                top_k=3)
    assert [list(h) for h in hits] == [["row_id", "rrf_score", "file"]] * 3
    assert hits[0]["row_id"] == 9 and hits[0]["rrf_score"] > hits[1]["rrf_score"] > 0


def test_two_processes_writing_one_table_lose_nothing(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 4)
    build = Path(fx.__file__).parent
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(build)!r})
        import _fenwix as fx
        who = sys.argv[1]
        for i in range(6):
            w = fx.TableWriter({root!r}, dim=4)
            w.write_batch([f"{{who}}-{{i}}-{{j}}" for j in range(3)], [[1, 0, 0, j] for j in range(3)])
            w.commit()
    """)
    procs = [subprocess.Popen([sys.executable, "-c", script, who]) for who in ("a", "b")]
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    assert fx.info(root)["rows"] == 36
    t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=100))).read_all()
    assert sorted(t.column("text").to_pylist()) == sorted(f"{w}-{i}-{j}" for w in "ab" for i in range(6)
                                                         for j in range(3))


def test_numpy_matrices_write_like_lists(fx, tmp_path):
    vecs = clustered(40, 8, 4, seed=5)
    forms = {"f32": vecs, "f64": vecs.astype(np.float64), "strided": np.repeat(vecs, 2, axis=0)[::2],
             "lists": vecs.tolist()}
    for name, emb in forms.items():
        root = str(tmp_path / name)
        w = fx.TableWriter(root, dim=8, precision="f32")
        w.write_batch([str(i) for i in range(40)], emb)
        w.commit()
        t = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, vecs[3].tolist(), top_k=1))).read_all()
        assert t.column("text")[0].as_py() == "3"
        assert np.array_equal(t.column("embedding")[0].values.to_numpy(), vecs[3])
    with pytest.raises(ValueError):
        fx.TableWriter(str(tmp_path / "bad"), dim=8).write_batch(["a"], np.zeros((1, 7), np.float32))


SEVEN_TEXTS = ["the quick brown fox", "the lazy dog sleeps", "quick quick fox jumps over the lazy dog", "a fox",
               "dogs and foxes are animals", "brown dog brown fox brown bear", "nothing here matches"]


def test_text_and_hybrid_search_score_with_the_tables_statistics(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=2, bm25_text_column="text")
    w.write_batch(SEVEN_TEXTS, [[1.0, float(i)] for i in range(7)])
    w.commit()
    # BM25 with N = 7 (empty statistics would rank 3, 0, 2, 5 at 0.6931 ...).
    want = [(0, 1.8102), (2, 1.7363), (3, 0.8421), (5, 0.5024)]
    hits = fx.search_text(root, "quick fox", text_column="text")
    assert [h["row_id"] for h in hits] == [r for r, _ in want]
    assert [-h["distance"] for h in hits] == pytest.approx([s for _, s in want], rel=1e-4)
    # Hybrid with the whole weight on the text side ranks by the same scores.
    hybrid = fx.search(root, [1.0, 3.0], top_k=4, hybrid_text="quick fox", text_column="text", bm25_weight=1)
    assert [h["row_id"] for h in hybrid] == [r for r, _ in want]


def test_text_searches_without_a_text_column_use_the_column_the_writer_stored(fx, tmp_path):
    root = str(tmp_path / "t")
    # bm25_text_column names the documented default; write_batch stores "text".
    w = fx.TableWriter(root, dim=2, bm25_text_column="chunk_text")
    w.write_batch(SEVEN_TEXTS, [[1.0, float(i)] for i in range(7)])
    w.commit()
    want = [0, 2, 3, 5]  # ranked with the table's statistics (N = 7)
    assert [h["row_id"] for h in fx.search_text(root, "quick fox")] == want
    assert [h["row_id"] for h in fx.search(root, [1.0, 3.0], top_k=4, hybrid_text="quick fox", bm25_weight=1)] == want
    # Named explicitly, a missing column is still an error.
    with pytest.raises(ValueError, match="text column 'chunk_text'"):
        fx.search(root, [1.0, 3.0], hybrid_text="quick fox", text_column="chunk_text")
    # A table that has "chunk_text" keeps it (working memory drains write it).
    root2 = str(tmp_path / "t2")
    w = fx.TableWriter(root2, dim=2)
    w.write_batch(["a fox"], [[1.0, 0.0]], extra_columns={"chunk_text": ["quick quick"]})
    w.commit()
    assert [h["row_id"] for h in fx.search_text(root2, "quick")] == [0]
    assert fx.search_text(root2, "fox") == []


def test_an_empty_path_is_the_current_folder(fx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    fx.create_table("", 4)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["default"]
    assert (tmp_path / "default" / "table" / "metadata" / "v1.metadata.json").exists()
    w = fx.TableWriter("", dim=4)
    w.write_batch(["a"], [[1.0, 0.0, 0.0, 0.0]])
    w.commit()
    assert fx.search(str(tmp_path), [1.0, 0.0, 0.0, 0.0], top_k=1)[0]["row_id"] == 0


def test_a_composite_partition_value_with_an_empty_last_part_matches_itself(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=2, partition_fields=[("region", "identity", "string"), ("day", "identity", "string")],
                       partition_values={"region": "eu"})
    w.write_batch(["a"], [[1.0, 0.0]])
    w.commit()
    assert [h["row_id"] for h in fx.search(root, [1.0, 0.0], partition_filter="eu\x1f")] == [0]
    assert fx.search(root, [1.0, 0.0], partition_filter="eu") == []

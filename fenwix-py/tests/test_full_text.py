"""Full text through the table layer: a table created with full-text
columns, three batches committed by one TableWriter, each data file with
its own full-text section (pyarrow reads the files); search_text ranks as
BM25 computed here with numpy over each file's own index (the engine's
formula and one-byte lengths), scans a file whose section is damaged, and
answers the same after compaction has merged the files into one with a
fresh section."""
import glob
import importlib.util
import os
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("engine_bm25", ROOT / "sorvane" / "tests" / "test_ranking_numpy.py")
bm25 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bm25)

K = 10


def file_docs(path):
    t = pq.read_table(path, columns=["gid", "text", "title"]).to_pylist()
    return [r["gid"] for r in t], [[w for v in (r["text"], r["title"]) if v for w in v.lower().split()] for r in t]


def numpy_hits(files, kind, words):
    """(score, gid) over the live files, each scored with its own statistics."""
    table = bm25.fieldnorm_table()
    out = []
    for path in files:
        gids, docs = file_docs(path)
        exact = np.array([len(d) for d in docs], dtype=np.float64)
        norm = table[np.searchsorted(table, exact, side="right") - 1].astype(np.float64)
        s = bm25.bm25_scores(kind, words, docs, bm25.inverted(docs), norm, exact.sum() / len(docs))
        out += [(float(s[i]), gids[i]) for i in np.nonzero(s > 0)[0]]
    return sorted(out, reverse=True)


def gid_of(root, hit):
    # The row id is the row's position in the file the hit names.
    name = hit["file"]
    path = name[len("file://"):] if name.startswith("file://") else os.path.join(root, name)
    return pq.read_table(path, columns=["gid"]).column("gid")[hit["row_id"]].as_py()


def check(fx, root, files, text, kind, words):
    hits = fx.search_text(root, text, top_k=K, text_column="text")
    want = numpy_hits(files, kind, words)
    got = [(-h["distance"], gid_of(root, h)) for h in hits]
    assert want and len(got) == min(K, len(want)), text
    scores = {g: s for s, g in want}
    for rank, (score, gid) in enumerate(got):
        assert abs(score - scores[gid]) <= 1e-5 * scores[gid], (text, rank, gid)
        assert abs(score - want[rank][0]) <= 1e-5 * want[rank][0], (text, rank)
    return got


def test_full_text_sections_rank_like_numpy_bm25_and_survive_damage_and_compaction(fx, tmp_path):
    root = str(tmp_path / "t")
    assert fx.create_table(root, 4, fts_columns="text, title", fts_tokenizer="default")
    rng = np.random.default_rng(5)
    vocab = [f"w{i}" for i in range(60)]
    p = 1.0 / np.arange(1, 61) ** 1.1
    p /= p.sum()
    w = fx.TableWriter(root, dim=4, fts_text_columns=["text", "title"])
    gid = 0
    for n in (120, 150, 90):
        texts = [" ".join(vocab[j] for j in rng.choice(60, size=int(rng.integers(2, 25)), p=p)) for _ in range(n)]
        titles = [None if i % 4 == 0 else f"T{int(rng.integers(0, 9))} heading" for i in range(n)]
        w.write_batch(texts, rng.standard_normal((n, 4)).tolist(),
                      extra_columns={"title": titles, "gid": [str(gid + i) for i in range(n)]})
        gid += n
    assert w.commit() > 0
    files = sorted(glob.glob(os.path.join(root, "data", "*.parquet")))
    assert len(files) == 3
    for f in files:
        assert b"fenwix.fts_offset" in pq.read_metadata(f).metadata

    cases = [("w0 w7 w31", "or", ["w0", "w7", "w31"]), ("w2 AND w5", "and", ["w2", "w5"]),
             ('"w1 w0"', "phrase", ["w1", "w0"]), ("T3", "or", ["t3"]), ("w12^2 w40", None, None),
             ("c++ (w9", "or", ["c", "w9"])]
    before = {}
    for text, kind, words in cases:
        if kind:
            before[text] = check(fx, root, files, text, kind, words)
    # A boost doubles its term's scores: the top hit of w12 keeps its rank.
    boosted = fx.search_text(root, "w12^2 w40", top_k=K, text_column="text")
    assert boosted and gid_of(root, boosted[0]) in {g for _, g in numpy_hits(files, "or", ["w12"])}

    # A damaged section: that file is scanned (every row with a query word
    # is a hit), the others still answer through their sections.
    victim = files[1]
    raw = bytearray(Path(victim).read_bytes())
    offset = int(pq.read_metadata(victim).metadata[b"fenwix.fts_offset"])
    raw[offset + 16 + (len(raw) - offset) // 3] ^= 0xFF
    Path(victim).write_bytes(bytes(raw))
    hits = fx.search_text(root, "w33", top_k=1000, text_column="text")
    gids, docs = file_docs(victim)
    in_victim = {g for g, d in zip(gids, docs) if "w33" in d}
    assert in_victim and {gid_of(root, h) for h in hits if h["file"].endswith(os.path.basename(victim))} == in_victim
    assert len(hits) == len(numpy_hits(files, "or", ["w33"]))

    # Compaction merges the three into one file with a fresh section; the
    # answers are the merged corpus' BM25, over the same rows.
    result = fx.compact(root, min_files=2)
    assert fx.info(root)["files"] == 1
    merged = os.path.join(root, result["output_path"])
    assert b"fenwix.fts_offset" in pq.read_metadata(merged).metadata
    for text, kind, words in cases:
        if kind:
            after = check(fx, root, [merged], text, kind, words)
            if len(before[text]) < K:
                assert {g for _, g in after} == {g for _, g in before[text]}, text


def test_a_failing_re_index_leaves_the_merged_file_without_a_section(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 2, fts_columns="text", fts_tokenizer="klingon")
    # A writer with settings of its own would commit them over the table's.
    w = fx.TableWriter(root, dim=2)
    for i in range(3):
        w.write_batch([f"apple {i}", "pear"], [[1.0, float(i)], [0.0, 1.0]])
    w.commit()
    result = fx.compact(root, min_files=2)
    merged = os.path.join(root, result["output_path"])
    assert fx.info(root)["files"] == 1
    assert b"fenwix.fts_offset" not in pq.read_metadata(merged).metadata
    assert len(fx.search_text(root, "apple", text_column="text")) == 3


def test_a_section_with_a_broken_head_is_rebuilt_by_compaction(fx, tmp_path):
    root = str(tmp_path / "t")
    fx.create_table(root, 2, fts_columns="text", fts_tokenizer="default")
    w = fx.TableWriter(root, dim=2, fts_text_columns=["text"])
    for i in range(2):
        w.write_batch([f"apple {i}", "pear"], [[1.0, float(i)], [0.0, 1.0]])
    w.commit()
    victim = sorted(glob.glob(os.path.join(root, "data", "*.parquet")))[0]
    raw = bytearray(Path(victim).read_bytes())
    offset = int(pq.read_metadata(victim).metadata[b"fenwix.fts_offset"])
    assert raw[offset:offset + 4] == b"FFTS"
    raw[offset:offset + 4] = b"XXXX"
    Path(victim).write_bytes(bytes(raw))
    assert len(fx.search_text(root, "apple", text_column="text")) == 2  # scanned
    # The merged file's section comes from the merged rows, not the inputs.
    result = fx.compact(root, min_files=2)
    assert fx.info(root)["files"] == 1
    merged = os.path.join(root, result["output_path"])
    assert b"fenwix.fts_offset" in pq.read_metadata(merged).metadata
    hits = fx.search_text(root, "apple", text_column="text")
    assert len(hits) == 2 and all(h["file"].endswith(os.path.basename(merged)) for h in hits)


def live_files(root):
    """The current snapshot's data files, read with fastavro."""
    import fastavro
    import json
    import re
    metas = glob.glob(os.path.join(root, "default/table/metadata/v*.metadata.json"))
    with open(max(metas, key=lambda p: int(re.search(r"v(\d+)\.metadata", p).group(1)))) as f:
        doc = json.load(f)
    snap = next(s for s in doc["snapshots"] if s["snapshot-id"] == doc["current-snapshot-id"])
    out = []
    for m in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if m["content"] == 0:
            for e in fastavro.reader(open(m["manifest_path"].removeprefix("file://"), "rb")):
                if e["status"] != 2:
                    out.append(e["data_file"]["file_path"].removeprefix("file://"))
    return out


def test_rewrites_keep_or_rebuild_the_sections(fx, tmp_path):
    """Migration and backfill rewrite every file: a file whose rows all
    survive keeps its section, one that lost a row gets one built from the
    rows it has now, so row ids keep naming the right rows."""
    root = str(tmp_path)
    rng = np.random.default_rng(9)
    w = fx.TableWriter(root, dim=4, precision="f32", fts_text_columns=["text", "title"], format_version=3)
    for b in range(2):
        texts = [" ".join(f"w{int(j)}" for j in rng.integers(0, 30, size=8)) for _ in range(40)]
        w.write_batch(texts, rng.standard_normal((40, 4)).tolist(),
                      extra_columns={"title": [None] * 40, "gid": [str(b * 40 + i) for i in range(40)]})
    w.commit()
    first = sorted(live_files(root))[0]
    fx.delete_rows(root, "file://" + first, [0, 5, 6])

    def embed(ts):
        return [rng.standard_normal(4).tolist() for _ in ts]

    fx.migrate_embeddings(root, "embedding", "embedding_v2", embed, text_column="text", strategy="atomic_replace")
    fx.add_vector_column(root, "image", 4, metric="euclidean", precision="f32")
    fx.backfill_vector_column(root, "image", embed, text_column="text")
    files = live_files(root)
    assert len(files) == 2 and first not in files
    for f in files:
        assert b"fenwix.fts_offset" in pq.read_metadata(f).metadata
    for text, kind, words in [("w3 w17", "or", ["w3", "w17"]), ("w1 AND w2", "and", ["w1", "w2"])]:
        check(fx, root, files, text, kind, words)

"""A data file with a full-text section, checked from outside: 10,000 rows
of Zipf texts in two text columns (with nulls) and a vector column go
through the data-file writer with full-text settings; pyarrow and duckdb
read the rows unchanged, the file carries a real section, and the packed
index read back from it ranks like BM25 computed here with numpy (the
engine's formula over one-byte lengths), each row id naming its row."""
import importlib.util
import os
import subprocess
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "bin" / "fenwix_fts_sample"
DIM = 8
K = 10

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")

_spec = importlib.util.spec_from_file_location("engine_bm25", ROOT / "sorvane" / "tests" / "test_ranking_numpy.py")
bm25 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bm25)


def write_file(tmp, chunk, title, tokenizer="default", columns="chunk_text,title"):
    n = len(chunk)
    batch = pa.record_batch({"id": pa.array(range(n), pa.int64()),
                             "chunk_text": pa.array(chunk, pa.string()),
                             "title": pa.array(title, pa.string())})
    with ipc.new_file(tmp / "batch.arrow", batch.schema) as w:
        w.write_batch(batch)
    np.random.default_rng(7).standard_normal((n, DIM)).astype("<f4").tofile(tmp / "v.f32")
    out = tmp / "file.parquet"
    subprocess.run([TOOL, "write", tmp / "batch.arrow", tmp / "v.f32", str(DIM), columns, tokenizer, out],
                   check=True, capture_output=True)
    return batch, out


def query(path, queries, limit=K):
    p = subprocess.run([TOOL, "query", path, str(DIM), str(limit)], input="".join(q + "\n" for q in queries),
                       check=True, capture_output=True, text=True)
    lines = p.stdout.split("\n")[:len(queries)]
    out = []
    for line in lines:
        assert not line.startswith("error"), line
        out.append([(int(a), float(b)) for a, b in (h.split(":") for h in line.split())])
    return out


def tokens(row_chunk, row_title):
    return [w for v in (row_chunk, row_title) if v is not None for w in v.lower().split()]


def check_ranking(hits, want):
    expected = np.sort(want[want > 0])[::-1][:K]
    assert len(hits) == len(expected)
    for rank, (row, score) in enumerate(hits):
        assert abs(score - want[row]) <= 1e-5 * want[row], (rank, row, score, want[row])
        assert abs(score - expected[rank]) <= 1e-5 * expected[rank], rank
    if hits:
        cut = hits[-1][1] * (1 + 1e-5)
        assert set(np.nonzero(want > cut)[0].tolist()) <= {r for r, _ in hits}


def numpy_scorer(docs):
    table = bm25.fieldnorm_table()
    exact = np.array([len(d) for d in docs], dtype=np.float64)
    norm = table[np.searchsorted(table, exact, side="right") - 1].astype(np.float64)
    avg = exact.sum() / len(docs)
    tfs = bm25.inverted(docs)
    return lambda kind, words: bm25.bm25_scores(kind, words, docs, tfs, norm, avg)


def test_zipf_file_is_read_unchanged_and_ranks_like_numpy_bm25(tmp_path):
    rng = np.random.default_rng(2024)
    vocab = [f"w{i}" for i in range(2000)]
    p = 1.0 / np.arange(1, len(vocab) + 1) ** 1.05
    p /= p.sum()
    n = 10_000
    chunk, title = [], []
    for i in range(n):
        words = [vocab[j] for j in rng.choice(len(vocab), size=int(rng.integers(3, 60)), p=p)]
        chunk.append(None if i % 97 == 5 else " ".join(words))
        # Titles use words of their own, so no phrase of the texts runs on into a title.
        title.append(None if i % 3 == 0 else " ".join(f"T{j}" for j in rng.integers(0, 50, size=int(rng.integers(1, 4)))))
    batch, out = write_file(tmp_path, chunk, title)

    # Outside readers see exactly the rows (and the vector column).
    table = pq.read_table(out)
    assert table.select(["id", "chunk_text", "title"]).equals(pa.Table.from_batches([batch]))
    assert table.column("embedding").type == pa.binary(2 * DIM)
    rows = duckdb.connect().execute(
        f"select id, chunk_text, title from read_parquet('{out}') order by id").fetchall()
    assert rows == list(zip(range(n), chunk, title))

    # A real section: its key, its header and a blob that begins with "FFTS".
    kv = pq.read_metadata(out).metadata
    offset = int(kv[b"fenwix.fts_offset"])
    raw = out.read_bytes()
    assert raw[offset:offset + 4] == b"FFTS"
    blob_len = int.from_bytes(raw[offset + 8:offset + 16], "little")
    assert blob_len > 10_000 and raw[offset + 16:offset + 20] == b"FFTS"

    docs = [tokens(c, t) for c, t in zip(chunk, title)]
    score = numpy_scorer(docs)
    cases = []
    for i in range(90):
        kind = ("or", "and", "phrase")[i % 3]
        if kind == "phrase":
            d = docs[int(rng.integers(n))]
            if len(d) < 5 or any(w.startswith("t") for w in d[:3]):
                continue
            words = d[:2 + i % 2]
            text = '"' + " ".join(words) + '"'
        else:
            words = list(dict.fromkeys(vocab[j] for j in rng.choice(len(vocab), size=int(rng.integers(2, 5)), p=p)))
            text = " ".join(words) if kind == "or" else " AND ".join(words)
        cases.append((kind, words, text))
    cases.append(("or", ["t7", "w3"], "T7 w3"))  # title terms are indexed (lower-cased)
    results = query(out, [t for _, _, t in cases])
    for (kind, words, text), hits in zip(cases, results):
        want = score(kind, words)
        check_ranking(hits, want)
        # Each row id names the row: its text holds the query's words.
        for row, _ in hits:
            assert set(words) <= set(docs[row]) if kind != "or" else set(words) & set(docs[row]), (text, row)


def test_query_fallbacks_rank_like_their_plain_reading(tmp_path):
    chunk = ["c draft of the plan", "open the door", "and then", "a b c", "draft c c", "nothing here",
             "the open and shut case", "b", None]
    title = [None] * len(chunk)
    _, out = write_file(tmp_path, chunk, title)
    docs = [tokens(c, t) for c, t in zip(chunk, title)]
    score = numpy_scorer(docs)
    # Not in the query language; read with the syntax characters as
    # blanks, or, failing that, as quoted pieces.
    cases = [("c++ (draft", ["c", "draft"]), ('"open', ["open"]), ("AND", ["and"]), ("a:b:c", ["a", "b", "c"]),
             ("title:open", ["title", "open"]), ("+", []), ("  ", [])]
    results = query(out, [q for q, _ in cases])
    for (q, words), hits in zip(cases, results):
        want = score("or", words) if words else np.zeros(len(docs))
        check_ranking(hits, want)
        assert (len(hits) > 0) == bool(words), q


@pytest.mark.parametrize("tokenizer,text,words", [
    ("en_stem", "running runs", ["run", "run"]),
    ("cjk_ngram", "東京都に行く", ["東京", "京都"]),
])
def test_the_file_tokenizer_is_used_for_texts_and_queries(tmp_path, tokenizer, text, words):
    chunk = [text, "something else", "runner"]
    _, out = write_file(tmp_path, chunk, [None] * 3, tokenizer, "chunk_text")
    (hits,) = query(out, [words[0] if tokenizer == "en_stem" else "東京都"])
    assert [r for r, _ in hits] == [0]

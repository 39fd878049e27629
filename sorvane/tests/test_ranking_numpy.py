"""The engine's top-10 against BM25 computed here with numpy: 10,000 Zipf
documents through an index writer of four threads (several segments),
committed, copied file by file into a fresh directory and reopened, then
merged into one segment; 300 queries (OR of 1-5 terms, AND of 2-3,
phrases of 2-3 words). Ids and scores must agree with BM25 over one-byte
lengths (ties in any order), before and after the merge, and the ranking
must stay close (nDCG@10 >= 0.99) to BM25 over exact lengths."""
import os
import subprocess
from pathlib import Path

import numpy as np

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "sorvane_rank_samples"
K = 10


def fieldnorm_table():
    # Codes 0-40 are exact; then groups of eight codes, each group's step
    # twice the one before.
    table = list(range(41))
    step = 2
    while len(table) < 256:
        for _ in range(8):
            if len(table) == 256:
                break
            table.append(table[-1] + step)
        step *= 2
    return np.array(table, dtype=np.int64)


def corpus(rng):
    vocab = [f"w{i}" for i in range(2000)]
    p = 1.0 / np.arange(1, len(vocab) + 1) ** 1.05
    p /= p.sum()
    docs = []
    for _ in range(10_000):
        n = int(rng.integers(3, 60))
        docs.append([vocab[i] for i in rng.choice(len(vocab), size=n, p=p)])
    return vocab, p, docs


def queries(rng, vocab, p, docs):
    out = []
    for i in range(300):
        kind = ("or", "and", "phrase")[i % 3]
        if kind == "phrase":
            d = docs[int(rng.integers(len(docs)))]
            n = int(rng.integers(2, 4))
            start = int(rng.integers(0, len(d) - n + 1))
            words = d[start:start + n]
        else:
            n = int(rng.integers(1, 6)) if kind == "or" else int(rng.integers(2, 4))
            words = list(dict.fromkeys(vocab[j] for j in rng.choice(len(vocab), size=n, p=p)))
            if kind == "and" and len(words) < 2:
                words.append(vocab[int(rng.integers(50, 500))])
        out.append((kind, words))
    return out


def inverted(docs):
    """word -> array of term frequencies over all documents."""
    postings = {}
    for i, d in enumerate(docs):
        for w in d:
            postings.setdefault(w, {}).setdefault(i, 0)
            postings[w][i] += 1
    tfs = {}
    for w, m in postings.items():
        tf = np.zeros(len(docs))
        tf[list(m.keys())] = list(m.values())
        tfs[w] = tf
    return tfs


def bm25_scores(kind, words, docs, tfs, lengths, avg):
    N = len(docs)
    zero = np.zeros(N)
    df = {w: int((tfs.get(w, zero) > 0).sum()) for w in words}
    idf = {w: np.log(1 + (N - df[w] + 0.5) / (df[w] + 0.5)) for w in words}
    denom = 1.2 * (0.25 + 0.75 * lengths / avg)
    scores = np.zeros(N)
    if kind == "phrase":
        weight = 2.2 * sum(idf[w] for w in words)  # a repeated word counts each time
        n = len(words)
        candidates = np.nonzero(np.all([tfs.get(w, zero) > 0 for w in words], axis=0))[0]
        for i in candidates:
            d = docs[i]
            tf = sum(1 for s in range(len(d) - n + 1) if d[s:s + n] == words)
            if tf:
                scores[i] = weight * tf / (tf + denom[i])
        return scores
    matched = np.zeros(N, dtype=np.int64)
    for w in words:
        tf = tfs.get(w, zero)
        scores += np.where(tf > 0, 2.2 * idf[w] * tf / (tf + denom), 0.0)
        matched += tf > 0
    if kind == "and":
        scores[matched < len(words)] = 0.0
    return scores


def ndcg(got_ids, exact):
    ideal = np.sort(exact)[::-1][:K]
    discounts = 1.0 / np.log2(np.arange(2, K + 2))
    dcg = sum(exact[i] * discounts[r] for r, i in enumerate(got_ids))
    best = (ideal * discounts[:len(ideal)]).sum()
    return 1.0 if best == 0 else dcg / best


def test_top10_matches_numpy_bm25():
    rng = np.random.default_rng(1234)
    vocab, p, docs = corpus(rng)
    qs = queries(rng, vocab, p, docs)
    body = "".join(" ".join(d) + "\n" for d in docs)
    body += "queries\n" + "".join(f"{k} {' '.join(w)}\n" for k, w in qs)

    def run(mode):
        text = f"{mode}\n" + body
        return subprocess.run([TOOL], input=text.encode(), check=True, capture_output=True).stdout.decode().split("\n")

    out = run("writer 4 10000")
    assert int(out[1]) >= 2, "the writer made several segments"
    hits_lines = out[2:2 + len(qs)]
    assert out[2 + len(qs)] == "merged"
    merged_lines = out[3 + len(qs):3 + 2 * len(qs)]
    # Segments written one by one, in sizes chosen here, give the same.
    written = run("segments 4000 3000 2000 1000")
    assert int(written[1]) == 4
    written_lines = written[2:2 + len(qs)]

    table = fieldnorm_table()
    assert [int(x) for x in out[0].split()] == table.tolist()
    assert table[255] == 2_013_265_944
    exact_len = np.array([len(d) for d in docs], dtype=np.float64)
    codes = np.searchsorted(table, exact_len, side="right") - 1
    norm_len = table[codes].astype(np.float64)
    avg = exact_len.sum() / len(docs)
    tfs = inverted(docs)

    ndcgs = []
    for (kind, words), line, merged_line, written_line in zip(qs, hits_lines, merged_lines, written_lines):
        hits = [(int(a), float(b)) for a, b in (h.split(":") for h in line.split())]
        for other in (merged_line, written_line):
            o = [(int(a), float(b)) for a, b in (h.split(":") for h in other.split())]
            # The statistics are the searcher's: the same scores, rank by
            # rank, and the same documents wherever there is no tie.
            assert [b for _, b in o] == [b for _, b in hits], (kind, words)
            if hits:
                assert {a for a, b in o if b > hits[-1][1]} == {a for a, b in hits if b > hits[-1][1]}
        want = bm25_scores(kind, words, docs, tfs, norm_len, avg)
        expected = np.sort(want[want > 0])[::-1][:K]
        assert len(hits) == len(expected), (kind, words)
        for rank, (doc, score) in enumerate(hits):
            assert abs(score - want[doc]) <= 1e-5 * want[doc], (kind, words, rank, doc, score, want[doc])
            assert abs(score - expected[rank]) <= 1e-5 * expected[rank], (kind, words, rank)
        if hits:
            # Every document scoring clearly above the 10th hit is a hit.
            cut = hits[-1][1] * (1 + 1e-5)
            above = set(np.nonzero(want > cut)[0].tolist())
            assert above <= {d for d, _ in hits}, (kind, words)
        exact = bm25_scores(kind, words, docs, tfs, exact_len, avg)
        ndcgs.append(ndcg([d for d, _ in hits], exact))
    assert float(np.mean(ndcgs)) >= 0.99, np.mean(ndcgs)

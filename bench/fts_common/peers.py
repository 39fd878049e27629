"""Python-side peers of the full-text benchmarks: bm25s and Lucene (through
pyjnius, its loops in FtsLucene.java). Both read the corpus dump written by
the C++ benchmark (one document a line, space-joined tokens), so they index
the very tokens the C++ engines index.

  peers.py index --engine bm25s|lucene --docs FILE [--ram-mb MB]
  peers.py query --engine bm25s|lucene --docs FILE --queries FILE

Lucene needs --jar (its jar) and --classes (the compiled FtsLucene). Prints
one JSON object.
"""
import argparse
import json
import sys
import time


def rss_reset():
    # Peak memory is measured from here: reading the dump is not indexing.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kb("VmRSS:")


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


# bm25s tokenizes with a regular expression; this one keeps one-letter
# tokens, so it splits the space-joined text back into exactly its tokens.
TOKEN_PATTERN = r"(?u)\b\w+\b"
BM25S_CLASSES = ("term_rare", "term_mid", "term_common", "or2", "or3", "or5")


def bm25s_index(texts):
    import bm25s

    retriever = bm25s.BM25(k1=1.2, b=0.75, method="lucene", backend="numba")
    tokens = bm25s.tokenize(texts, lower=False, token_pattern=TOKEN_PATTERN, stopwords=None,
                            show_progress=False)
    retriever.index(tokens, show_progress=False)
    return retriever


def bm25s_bytes(retriever):
    return int(sum(a.nbytes for a in retriever.scores.values() if hasattr(a, "nbytes")))


def lucene(args):
    import jnius_config

    jnius_config.add_options("-Xmx8g")
    jnius_config.set_classpath(args.jar, args.classes)
    from jnius import autoclass

    return autoclass("FtsLucene")()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def cmd_index(args):
    if args.engine == "bm25s":
        texts = open(args.docs, encoding="utf-8").read().split("\n")[:-1]
        base = rss_reset()
        holder = []
        seconds = timed(lambda: holder.append(bm25s_index(texts)))
        index_bytes = bm25s_bytes(holder[0])
        n = len(texts)
        stores = "precomputed BM25 scores per (term, document); no positions"
    else:
        engine = lucene(args)
        base = rss_reset()
        nanos, index_bytes, n = engine.index(args.docs, float(args.ram_mb))
        seconds = nanos / 1e9
        stores = "frequencies, positions, norms (TextField, not stored)"
    peak = max(0, status_kb("VmHWM:") - base) * 1024
    print(json.dumps({"engine": args.engine, "docs": n, "docs_per_s": round(n / seconds), "seconds": round(seconds, 3),
                      "threads": 1, "index_bytes": int(index_bytes), "peak_rss_bytes": peak, "stores": stores}))


def read_queries(path):
    classes = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, kind, terms = line.rstrip("\n").split("\t")
            classes.setdefault(name, []).append((kind, terms.split(" ")))
    return classes


def latency_stats(us, total):
    us = sorted(us)
    return {"qps": round(len(us) / total, 1), "p50_us": round(us[len(us) // 2], 1),
            "p99_us": round(us[min(len(us) - 1, len(us) * 99 // 100)], 1)}


def cmd_query(args):
    out = {}
    if args.engine == "bm25s":
        texts = open(args.docs, encoding="utf-8").read().split("\n")[:-1]
        retriever = bm25s_index(texts)
        del texts
        classes = read_queries(args.queries)
        for name in BM25S_CLASSES:
            qs = [terms for _, terms in classes[name]]
            for k in (10, 100):
                run = lambda q: retriever.retrieve([q], k=k, show_progress=False, n_threads=1)
                for q in qs[:50]:
                    run(q)
                us = []
                t0 = time.perf_counter()
                for q in qs:
                    a = time.perf_counter()
                    run(q)
                    us.append((time.perf_counter() - a) * 1e6)
                out[f"{name}_top{k}"] = latency_stats(us, time.perf_counter() - t0)
    else:
        engine = lucene(args)
        engine.index(args.docs, float(args.ram_mb))
        engine.openSearcher()
        for k in (10, 100):
            for line in engine.run(args.queries, k).splitlines():
                name, qps, p50, p99 = line.split()
                out[f"{name}_top{k}"] = {"qps": float(qps), "p50_us": float(p50), "p99_us": float(p99)}
    print(json.dumps({"engine": args.engine, "classes": out}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["index", "query"])
    p.add_argument("--engine", choices=["bm25s", "lucene"], required=True)
    p.add_argument("--docs", required=True)
    p.add_argument("--queries")
    p.add_argument("--jar")
    p.add_argument("--classes")
    p.add_argument("--ram-mb", default=512)
    args = p.parse_args()
    if args.engine == "lucene" and not (args.jar and args.classes):
        sys.exit("lucene needs --jar and --classes")
    (cmd_index if args.command == "index" else cmd_query)(args)


if __name__ == "__main__":
    main()

"""Joins the C++ and Python engines' figures of bench/fts_index into one
JSON object: ratios are ours (one thread) over each peer's documents/s, on
the Zipf corpus ("ratios") and on the man pages ("ratios_man")."""
import json
import os
import sys

work = sys.argv[1]
out = {"benchmark": "fts_index"}
for corpus in ("zipf", "man"):
    with open(os.path.join(work, f"{corpus}.json")) as f:
        res = json.load(f)
    engines = res["engines"]
    for peer in ("bm25s", "lucene"):
        path = os.path.join(work, f"{corpus}.{peer}.json")
        if os.path.exists(path):
            with open(path) as f:
                engines[peer] = json.load(f)
    ours = engines["ours"]["docs_per_s"]
    ratios = {f"index_docs_per_s_vs_{p}": round(ours / engines[p]["docs_per_s"], 2)
              for p in ("xapian", "fts5", "bm25s", "lucene") if p in engines}
    out[corpus] = {"docs": res["docs"], "tokens": res["tokens"], "engines": engines}
    out["ratios" if corpus == "zipf" else "ratios_man"] = ratios
    if "lucene" not in engines:
        out["peers_absent"] = ["lucene"]
    for name, e in engines.items():
        print(f"{corpus:5} {name:15} {e['threads']:2} thread(s) {e['docs_per_s']:9.0f} docs/s "
              f"{e['index_bytes'] / 1e6:8.1f} MB index {e['peak_rss_bytes'] / 1e6:8.1f} MB peak", file=sys.stderr)
print(json.dumps(out))

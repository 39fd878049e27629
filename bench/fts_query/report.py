"""Joins the C++ and Python engines' figures of bench/fts_query into one
JSON object. Each query ratio is ours over the peer's queries/s,
geometric mean over the classes (top-10 and top-100 each) that the peer
runs: bm25s scores bags of words only, so its ratio leaves out "and2" and
"phrase". "ratios" are the Zipf corpus's, "ratios_man" the man pages'."""
import json
import math
import os
import sys

work = sys.argv[1]
out = {"benchmark": "fts_query"}


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


for corpus in ("zipf", "man"):
    with open(os.path.join(work, f"{corpus}.json")) as f:
        res = json.load(f)
    classes = res["classes"]
    ratios = dict(res["ratios"])
    for peer in ("bm25s", "lucene"):
        path = os.path.join(work, f"{corpus}.{peer}.json")
        if not os.path.exists(path):
            out["peers_absent"] = sorted(set(out.get("peers_absent", [])) | {peer})
            continue
        with open(path) as f:
            theirs = json.load(f)["classes"]
        rs = []
        for name, t in theirs.items():
            classes[name][f"{peer}_qps"] = t["qps"]
            classes[name][f"{peer}_p50_us"] = t["p50_us"]
            classes[name][f"{peer}_p99_us"] = t["p99_us"]
            rs.append(classes[name]["qps"] / t["qps"])
        ratios[f"query_qps_vs_{peer}"] = round(geomean(rs), 2)
    for name, c in classes.items():
        peers = " ".join(f"{p} {c[p + '_qps']:8.0f}" for p in ("fts5", "xapian", "bm25s", "lucene")
                         if p + "_qps" in c)
        print(f"{corpus:5} {name:19} ours {c['qps']:8.0f} q/s | {peers}", file=sys.stderr)
    out[corpus] = {"docs": res["docs"], "classes": classes}
    out["ratios" if corpus == "zipf" else "ratios_man"] = ratios
out["bm25s_classes"] = ["term_rare", "term_mid", "term_common", "or2", "or3", "or5"]
print(json.dumps(out))

"""IVF-PQ: ours against faiss IndexIVFPQ on the same clustered data, at the
same nlist, pq_m, 8-bit codes, k-means iterations and nprobe sweep. Training
uses the same number of threads for both (--threads); queries run one at a time on one thread. Both
train on every vector (faiss's sub-sampling is turned off so that the work is
the same). Prints a report, then one JSON object as the last line."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import faiss
import numpy as np


def clustered(rng, n, d, centers, spread):
    idx = rng.integers(0, len(centers), size=n)
    return (centers[idx] + spread * rng.standard_normal((n, d))).astype(np.float32)


def ground_truth(base, queries, k=10):
    bn = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.uint64)
    for s in range(0, len(queries), 200):
        q = queries[s:s + 200].astype(np.float64)
        d = bn[None, :] - 2.0 * q @ base.T.astype(np.float64)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[s:s + 200] = np.take_along_axis(part, order, 1)
    return out


def recall10(found, gt):
    return float(np.mean([len(set(f[f >= 0].tolist()) & set(g.tolist())) / 10.0 for f, g in zip(found, gt)]))


def run_faiss(base, queries, gt, nlist, pq_m, iters, residual, nprobes, threads):
    d = base.shape[1]
    quant = faiss.IndexFlatL2(d)
    index = faiss.IndexIVFPQ(quant, d, nlist, pq_m, 8)
    index.by_residual = residual
    index.cp.niter = iters
    index.cp.max_points_per_centroid = 1 << 30
    index.pq.cp.niter = iters
    index.pq.cp.max_points_per_centroid = 1 << 30
    faiss.omp_set_num_threads(threads)
    t0 = time.perf_counter()
    index.train(base)
    train_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    index.add(base)
    build_s = time.perf_counter() - t0
    faiss.omp_set_num_threads(1)
    sweep = []
    for p in nprobes:
        index.nprobe = p
        index.search(queries[:1], 10)
        found = np.empty((len(queries), 10), dtype=np.int64)
        t0 = time.perf_counter()
        for i in range(len(queries)):
            _, found[i] = index.search(queries[i:i + 1], 10)
        dt = time.perf_counter() - t0
        sweep.append({"nprobe": p, "recall10": recall10(found, gt), "qps": len(queries) / dt})
    return {"train_s": train_s, "build_s": build_s, "sweep": sweep}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--residual", type=int, default=0)
    # Training threads for both. OpenMP collapses when the machine is shared
    # and oversubscribed, so the default stays well below the core count.
    ap.add_argument("--threads", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    args = ap.parse_args()
    n, d, nq = (30000, 128, 300) if args.quick else (100000, 128, 1000)
    nlist = int(np.sqrt(n))          # the automatic choice: floor(sqrt(n)) within 16..1024
    pq_m, iters = d // 8, 25
    nprobes = [1, 4, 16, 64] if not args.quick else [1, 8, 32]
    rng = np.random.default_rng(20261226)
    centers = 1.5 * rng.standard_normal((1000, d))
    base = clustered(rng, n, d, centers, 1.0)
    queries = clustered(rng, nq, d, centers, 1.0)
    gt = ground_truth(base, queries)

    with tempfile.TemporaryDirectory() as tmp:
        base.tofile(os.path.join(tmp, "base.f32"))
        queries.tofile(os.path.join(tmp, "queries.f32"))
        gt.tofile(os.path.join(tmp, "gt.u64"))
        with open(os.path.join(tmp, "meta.txt"), "w") as f:
            f.write(f"{n} {d} {nq}\n")
        out = subprocess.run([args.binary, tmp, str(nlist), str(pq_m), str(iters), str(args.residual),
                              ",".join(map(str, nprobes)), str(args.threads)], check=True, capture_output=True, text=True)
        ours = json.loads(out.stdout.strip().splitlines()[-1])
    peer = run_faiss(base, queries, gt, nlist, pq_m, iters, bool(args.residual), nprobes, args.threads)

    print(f"IVF-PQ n={n} d={d} queries={nq} nlist={nlist} pq_m={pq_m} 8-bit iters={iters} "
          f"residual={args.residual} training threads={args.threads}")
    print(f"train s: ours {ours['train_s']:.2f}  faiss {peer['train_s']:.2f}   "
          f"build s: ours {ours['build_s']:.2f}  faiss {peer['build_s']:.2f}")
    print("nprobe  recall@10 ours/faiss   single-thread qps ours/faiss")
    for o, p in zip(ours["sweep"], peer["sweep"]):
        print(f"{o['nprobe']:6d}  {o['recall10']:.3f} / {p['recall10']:.3f}       "
              f"{o['qps']:9.0f} / {p['qps']:9.0f}")
    ratios = {
        "recall10_minus_faiss_min": min(o["recall10"] - p["recall10"] for o, p in zip(ours["sweep"], peer["sweep"])),
        "train_s_vs_faiss": ours["train_s"] / peer["train_s"],
        "qps_vs_faiss_min": min(o["qps"] / p["qps"] for o, p in zip(ours["sweep"], peer["sweep"])),
    }
    print(json.dumps({"bench": "ivfpq", "quick": args.quick, "n": n, "dim": d, "queries": nq,
                      "nlist": nlist, "pq_m": pq_m, "max_iter": iters, "residual": bool(args.residual), "train_threads": args.threads,
                      "ours": ours, "faiss": peer, "ratios": ratios}))


if __name__ == "__main__":
    sys.exit(main())

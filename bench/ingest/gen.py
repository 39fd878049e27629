"""Deterministic ingest data: clustered 768-d vectors (exactly representable
in f16) and short texts, as the raw files bench_ingest reads."""
import sys

import numpy as np


def generate(rows, dim, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((64, dim)).astype(np.float32)
    topic = rng.integers(0, 64, rows)
    vecs = centres[topic] + 0.3 * rng.standard_normal((rows, dim)).astype(np.float32)
    vecs = vecs.astype(np.float16).astype(np.float32)
    words = np.array(["river", "stone", "cloud", "ember", "market", "signal", "garden", "vector",
                      "table", "engine", "memory", "agent", "search", "window", "harbor", "winter",
                      "copper", "silver", "planet", "lantern", "meadow", "canyon", "orbit", "pixel"])
    lengths = rng.integers(12, 40, rows)
    picks = rng.integers(0, len(words), (rows, 40))
    texts = [f"doc {i} topic {topic[i]} " + " ".join(words[picks[i, :lengths[i]]]) for i in range(rows)]
    return texts, vecs


if __name__ == "__main__":
    rows, dim, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    texts, vecs = generate(rows, dim)
    with open(f"{out}/texts.txt", "w") as f:
        f.write("\n".join(texts) + "\n")
    vecs.tofile(f"{out}/vectors.f32")

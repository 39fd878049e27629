"""Deferred writes from Python: the data file lands at once with its index
status "indexing", a background job publishes the indexed file, and a job
stopped with its writer is resumed by the next writer on the table."""
import json
import time
from pathlib import Path

import numpy as np
import pytest


def clustered(n, dim, clusters, seed):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, dim)).astype(np.float32) * 4
    labels = rng.integers(0, clusters, n)
    return (centers[labels] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def wait_for_index(fx, root, timeout=90.0):
    # Waits on the published state, not on a guessed build time.
    deadline = time.monotonic() + timeout
    while True:
        info = fx.info(root)
        if info["indexed_files"] == info["files"] or info["failed_files"] or time.monotonic() > deadline:
            return info
        time.sleep(0.05)


def top_rows(fx, root, vecs, queries, k=5):
    return [[h["row_id"] for h in fx.search(root, vecs[q].tolist(), top_k=k)] for q in queries]


def test_a_stopped_job_leaves_the_file_indexing_and_the_next_writer_finishes_it(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(200, 16, 5, seed=3)
    w = fx.TableWriter(root, dim=16, precision="f32")
    w.write_batch_auto_deferred([f"r{i}" for i in range(200)], vecs.tolist(),
                                extra_columns={"doc": [str(i) for i in range(200)]})
    assert w.commit() > 0
    # Freeing the writer stops its runtime, and with it the build, which
    # nearly always has not yet seen the commit; when a slow commit let it
    # publish first, the next writer finds the job's work done.
    del w
    info = fx.info(root)
    assert (info["files"], info["failed_files"], info["rows"]) == (1, 0, 200)
    assert info["indexed_files"] in (0, 1)
    before = top_rows(fx, root, vecs, (0, 77, 199))
    assert [r[0] for r in before] == [0, 77, 199]

    later = fx.TableWriter(root, dim=16, precision="f32")
    info = wait_for_index(fx, root)
    assert (info["files"], info["indexed_files"], info["failed_files"], info["rows"]) == (1, 1, 0, 200)
    assert top_rows(fx, root, vecs, (0, 77, 199)) == before
    assert later.commit() == info["snapshot_id"]
    # Indexed once: the append, then one publication.
    meta = Path(root) / "default" / "table" / "metadata"
    version = (meta / "version-hint.text").read_text().strip()
    snapshots = json.loads((meta / f"v{version}.metadata.json").read_text())["snapshots"]
    assert [s["summary"]["operation"] for s in snapshots] == ["append", "replace"]


def test_ivf_pq_deferred_publishes_its_index_while_the_writer_lives(fx, tmp_path):
    root = str(tmp_path / "t")
    vecs = clustered(600, 16, 8, seed=2)
    w = fx.TableWriter(root, dim=16)
    w.write_batch_ivf_pq_deferred(texts=[f"r{i}" for i in range(600)], embeddings=vecs.tolist())
    w.commit()
    info = fx.info(root)
    assert info["files"] == 1 and info["failed_files"] == 0 and info["indexed_files"] in (0, 1)
    info = wait_for_index(fx, root)
    assert (info["files"], info["indexed_files"], info["failed_files"], info["rows"]) == (1, 1, 0, 600)
    assert fx.search(root, vecs[5].tolist(), top_k=1, rerank_factor=4)[0]["row_id"] == 5


@pytest.mark.parametrize("name", ["write_batch_auto_deferred", "write_batch_ivf_pq_deferred"])
def test_deferred_signatures_and_errors(fx, tmp_path, name):
    method = getattr(fx.TableWriter, name)
    assert method.__text_signature__ == "($self, texts, embeddings, extra_columns=None)"
    assert "background" in method.__doc__

    w = fx.TableWriter(str(tmp_path / "q"), dim=4, precision="i8")
    with pytest.raises(ValueError, match="^invalid argument: deferred writes are not supported for i8 vector columns"):
        getattr(w, name)(["a"], [[1, 0, 0, 0]])
    with pytest.raises(TypeError):
        getattr(w, name)(["a"])
    with pytest.raises(TypeError):
        getattr(w, name)(["a"], [[1, 0, 0, 0]], extra_columns=[1])
    with pytest.raises(TypeError):
        getattr(w, name)("a", [[1, 0, 0, 0]])
    assert w.commit() == 0
    with pytest.raises(ValueError, match="^TableWriter already committed$"):
        getattr(w, name)(["a"], [[1, 0, 0, 0]])
    assert fx.info(str(tmp_path / "q"))["files"] == 0


def test_multi_deferred_lands_every_column_index(fx, tmp_path):
    root = str(tmp_path / "t")
    # Enough rows that the build outlasts the commit and the info call after
    # it by a wide margin, so the file is seen while still indexing.
    n = 5000
    text_vecs = clustered(n, 32, 10, seed=5)
    image_vecs = clustered(n, 16, 6, seed=6)
    w = fx.TableWriter(root, dim=32, precision="f32")
    w.write_batch_multi_deferred(
        [f"r{i}" for i in range(n)],
        [(fx.VectorColSpec("embedding", 32, precision="f32"), text_vecs.tolist()),
         (fx.VectorColSpec("image", 16, precision="f32", modality="image"), image_vecs.tolist())],
        extra_columns={"doc": [str(i) for i in range(n)]})
    assert w.commit() > 0
    info = fx.info(root)
    assert (info["files"], info["indexed_files"], info["failed_files"], info["rows"]) == (1, 0, 0, n)

    info = wait_for_index(fx, root)
    assert (info["files"], info["indexed_files"], info["failed_files"], info["rows"]) == (1, 1, 0, n)
    for row in (0, 1234, n - 1):
        hit = fx.search(root, text_vecs[row].tolist(), top_k=1)[0]
        assert hit["row_id"] == row and abs(hit["distance"]) < 1e-5
        # The second column has its own index: its own query finds its row.
        hits = fx.search_multimodal(root, [("image", image_vecs[row].tolist(), 1.0)], top_k=3)
        assert hits[0]["row_id"] == row
    del w


def test_multi_deferred_signature_and_refusals(fx, tmp_path):
    method = fx.TableWriter.write_batch_multi_deferred
    assert method.__text_signature__ == "($self, texts, columns, extra_columns=None)"
    assert method.__doc__.splitlines()[0] == "Deferred variant of `write_batch_multi`."

    root = str(tmp_path / "q")
    w = fx.TableWriter(root, dim=4)
    spec = fx.VectorColSpec("embedding", 4)
    with pytest.raises(ValueError, match="^write_batch_multi_deferred requires at least one column$"):
        w.write_batch_multi_deferred(["a"], [])
    with pytest.raises(ValueError, match="^unknown metric 'manhattan'"):
        w.write_batch_multi_deferred(["a"], [(fx.VectorColSpec("embedding", 4, metric="manhattan"), [[1, 0, 0, 0]])])
    with pytest.raises(TypeError) as e:
        w.write_batch_multi_deferred("a", [(spec, [[1, 0, 0, 0]])])
    assert "while processing 'texts'" in e.value.__notes__[0]
    with pytest.raises(TypeError):
        w.write_batch_multi_deferred(["a"], [(spec, [[1, 0, 0, 0]])], extra_columns=[1])
    # The core's own refusals arrive with its text alone.
    with pytest.raises(ValueError, match="^invalid argument: embedding count 2 does not match the batch's 1 rows"):
        w.write_batch_multi_deferred(["a"], [(spec, [[1, 0, 0, 0], [0, 1, 0, 0]])])
    i8 = fx.TableWriter(str(tmp_path / "i8"), dim=4)
    with pytest.raises(ValueError, match="^invalid argument: deferred writes are not supported for i8 vector columns"):
        i8.write_batch_multi_deferred(["a"], [(fx.VectorColSpec("embedding", 4, precision="i8"), [[1, 0, 0, 0]])])
    assert w.commit() == 0
    # After commit, argument errors still come first.
    with pytest.raises(ValueError, match="^write_batch_multi_deferred requires at least one column$"):
        w.write_batch_multi_deferred(["a"], [])
    with pytest.raises(ValueError, match="^TableWriter already committed$"):
        w.write_batch_multi_deferred(["a"], [(spec, [[1, 0, 0, 0]])])
    assert fx.info(root)["files"] == 0

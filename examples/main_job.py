"""The end-to-end job: a table in a local folder, a few hundred rows of real
text (the first lines of the docstrings of Python's standard library)
embedded with all-MiniLM-L6-v2 through the writer's embedding callback, one
commit, then a vector, a text and a hybrid search, each printed with the
matching rows read back with pyarrow; then a few rows deleted, the files
compacted, and the change stream of the table's history; last, the table
migrated to a second embedding model."""
import importlib
import inspect
import os
import sys
import time

# A few BLAS threads are plenty for a few hundred short texts; more only
# spin on a busy machine. Set before numpy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "4")
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402

import _fenwix as fx  # noqa: E402
from minilm import MiniLM  # noqa: E402

MODULES = ["os", "os.path", "re", "json", "collections", "itertools", "functools", "pathlib", "math",
           "statistics", "datetime", "textwrap", "random", "heapq", "bisect", "shutil", "string", "csv",
           "zipfile", "tarfile", "gzip", "hashlib", "base64", "struct", "socket", "threading", "queue",
           "subprocess", "tempfile", "glob", "fnmatch", "difflib", "urllib.parse", "email.utils",
           "calendar", "decimal", "fractions", "operator", "copy", "pprint", "time", "uuid", "io", "sqlite3"]


def corpus(per_module=6):
    """(qualified name, first docstring paragraph) of public callables, a few
    from each module."""
    rows, seen = [], set()
    for name in MODULES:
        taken = 0
        mod = importlib.import_module(name)
        for attr in sorted(dir(mod)):
            if attr.startswith("_"):
                continue
            obj = getattr(mod, attr, None)
            if not callable(obj):
                continue
            doc = inspect.getdoc(obj) or ""
            text = " ".join(doc.split("\n\n")[0].split())
            if len(text) < 40 or text in seen or text.startswith(attr + "("):
                continue
            seen.add(text)
            rows.append((f"{name}.{attr}", text))
            taken += 1
            if taken == per_module:
                break
    return rows


def show(title, hits, data):
    table = pa.ipc.open_file(pa.BufferReader(data)).read_all() if data is not None else None
    print(f"\n== {title}")
    for i, h in enumerate(hits):
        line = f"  {h['distance']:+.4f}  {os.path.basename(h['file'])}#{h['row_id']}"
        if table is not None and i < table.num_rows:
            line += f"  {table.column('name')[i].as_py()}: {table.column('text')[i].as_py()[:90]}"
        print(line)


def main(folder):
    start = time.time()
    rows = corpus()
    model = MiniLM(max_tokens=64)
    calls = []

    def embed(texts):
        calls.append(len(texts))
        return model(texts)  # a (n, 384) float32 array: a sequence of sequences of numbers

    writer = fx.TableWriter(folder, dim=MiniLM.dim, embed_fn=embed, bm25_text_column="text")
    half = len(rows) // 2
    for part in (rows[:half], rows[half:]):
        writer.write_batch([t for _, t in part], extra_columns={"name": [n for n, _ in part]})
    snapshot = writer.commit()
    info = fx.info(folder)
    print(f"wrote {info['rows']} rows in {info['files']} files (embed_fn called for {calls} texts), "
          f"snapshot {snapshot}, {time.time() - start:.1f} s")

    question = "split a string into a list of words"
    q = model([question])[0].tolist()
    show(f"vector search: {question!r}", fx.search(folder, q, top_k=5), fx.search_with_data(folder, q, top_k=5))

    words = "compressed archive"
    text_hits = fx.search_text(folder, words, top_k=5, text_column="text")
    print(f"\n== text search (BM25): {words!r}")
    for h in text_hits:
        # Text hits carry no rows; the data file is plain Parquet, so pyarrow reads the row.
        row = pq.read_table(h["file"].removeprefix("file://"), columns=["name", "text"]).slice(h["row_id"], 1)
        print(f"  {h['distance']:+.4f}  {os.path.basename(h['file'])}#{h['row_id']}  "
              f"{row.column('name')[0].as_py()}: {row.column('text')[0].as_py()[:90]}")

    question = "wait until a thread finishes"
    q = model([question])[0].tolist()
    args = dict(top_k=5, hybrid_text="thread", text_column="text")
    show(f"hybrid search: {question!r} + 'thread'", fx.search(folder, q, **args),
         fx.search_with_data(folder, q, **args))
    meta = os.path.join(folder, "default", "table", "metadata")
    with open(os.path.join(meta, "version-hint.text")) as f:
        metadata = os.path.join(meta, f"v{f.read().strip()}.metadata.json")
    iceberg = StaticTable.from_metadata(metadata).scan(selected_fields=("name", "text")).to_arrow()
    print(f"\npyiceberg reads {iceberg.num_rows} rows from {metadata}")

    # Delete a few rows by value, merge the two data files into one, and read
    # the table's own history back as a change stream: the rows the merge
    # rewrote pair up by name into updates, the deleted ones stay deletes.
    gone = [n for n, _ in rows[:3]]
    fx.delete_where(folder, "name", gone)
    merged = fx.compact(folder, min_files=2)
    last = fx.info(folder)["snapshot_id"]
    stream = pa.ipc.open_file(pa.BufferReader(
        fx.read_changes(folder, snapshot, last, pk_columns=["name"], coalesce_updates=True))).read_all()
    kinds = stream.column("_change_type").to_pylist()
    print(f"\n== change stream {snapshot} -> {last} ({len(gone)} rows deleted, "
          f"{merged['files_compacted']} compaction): " +
          ", ".join(f"{kinds.count(k)} {k}" for k in ("insert", "delete", "update_before", "update_after")))
    for name, kind in zip(stream.column("name").to_pylist(), kinds):
        if kind in ("insert", "delete"):
            print(f"  {kind:6}  {name}")

    # Move the table to a second model (the same network, max-pooled): every
    # file is re-embedded from its texts into a new vector column, which
    # becomes the active one in one commit. The old model's top 5 for a few
    # questions are compared with the new one's.
    second = MiniLM(max_tokens=64, pooling="max")
    questions = ["split a string into a list of words", "wait until a thread finishes",
                 "compressed archive", "copy a file"]

    def top5(embedder):
        names = []
        for question in questions:
            data = fx.search_with_data(folder, embedder([question])[0].tolist(), top_k=5)
            names.append(set(pa.ipc.open_file(pa.BufferReader(data)).read_all().column("name").to_pylist()))
        return names

    before = top5(model)
    progress = []
    fx.migrate_embeddings(folder, "embedding", "embedding_max", second, text_column="text",
                          new_model="all-MiniLM-L6-v2-max", on_progress=progress.append)
    after = top5(second)
    overlap = sum(len(a & b) for a, b in zip(before, after)) / (5 * len(questions))
    print(f"\n== migration to embedding_max: {progress[-1]['files_done']} files, "
          f"{progress[-1]['rows_migrated']} rows re-embedded; top-5 overlap with the first model "
          f"over {len(questions)} questions: {overlap:.2f}")
    for question, names in zip(questions, after):
        print(f"  {question!r}: {', '.join(sorted(names)[:3])}")
    print(f"done in {time.time() - start:.1f} s; the table is at {folder}")


if __name__ == "__main__":
    main(sys.argv[1])

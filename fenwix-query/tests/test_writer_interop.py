"""The table writer against outside readers and real processes.

- pyiceberg's StaticTable scans a table the writer wrote (two writers, three
  commits) with the rows and field ids it expects; duckdb reads the Parquet
  files the snapshot lists; the Parquet field ids equal the table's.
- Two processes, each opening a writer on the same snapshot every round,
  write and commit in a loop: every commit lands (the catalog rebases the
  appends and waits for its lock), pyiceberg counts every committed row, and
  the BM25 document count equals the committed rows.
"""
import json
import os
import subprocess
from pathlib import Path

import duckdb
import pyarrow.parquet as pq
import pytest
from pyiceberg.table import StaticTable

BUILD = Path(os.environ.get("FENWIX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bin" / "fenwix_writer_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="fenwix_writer_tool not built")


def tool(*args):
    p = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"{args[0]} failed: {p.stderr}"
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_outside_readers_see_the_written_rows_with_their_field_ids(tmp_path):
    root = tmp_path / "wh"
    tool("write", root, "--batches", 2, "--rows", 300, "--dim", 64, "--first-id", 0)
    tool("write", root, "--batches", 1, "--rows", 200, "--dim", 64, "--first-id", 600, "--seed", 2)
    out = tool("write", root, "--batches", 1, "--rows", 100, "--dim", 64, "--first-id", 800,
               "--seed", 3)

    table = StaticTable.from_metadata(out["metadata"])
    schema = table.schema()
    ids = {f.name: f.field_id for f in schema.fields}
    assert ids == {"chunk_text": 1, "id": 2, "score": 3, "tag": 4, "embedding": 5}
    assert str(schema.find_field("embedding").field_type) == "fixed[128]"
    assert len(table.metadata.snapshots) == 3

    rows = table.scan().to_arrow()
    assert rows.num_rows == 900
    got = sorted(rows.column("id").to_pylist())
    assert got == list(range(600)) + list(range(600, 800)) + list(range(800, 900))
    by_id = {r["id"]: r for r in rows.select(["id", "score", "tag", "chunk_text"]).to_pylist()}
    assert by_id[9]["tag"] is None and by_id[10]["tag"] == "t3"
    assert by_id[601]["score"] == 300.5
    assert by_id[42]["chunk_text"].startswith("document 42 about ")

    # A filter pyiceberg prunes with the writer's column bounds still finds
    # every matching row.
    assert table.scan(row_filter="id >= 650 and id < 820").to_arrow().num_rows == 170

    files = [t.file.file_path for t in table.scan().plan_files()]
    assert len(files) == 4
    for f in files:
        meta = pq.ParquetFile(f).schema_arrow
        for fld in meta:
            if fld.name in ids:
                assert int(fld.metadata[b"PARQUET:field_id"]) == ids[fld.name], (f, fld.name)
    listed = ", ".join(f"'{f}'" for f in files)
    con = duckdb.connect()
    n, s = con.execute(f"select count(*), sum(id) from read_parquet([{listed}])").fetchone()
    assert n == 900 and s == sum(range(900))
    width = con.execute(
        f"select octet_length(embedding) from read_parquet([{listed}]) limit 1").fetchone()[0]
    assert width == 128


def test_two_processes_commit_in_a_loop_without_losing_rows(tmp_path):
    root = tmp_path / "wh"
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    tool("write", root, "--batches", 1, "--rows", 10, "--dim", 32, "--bm25", "--first-id", 0)
    rounds, rows = 25, 40
    procs = [
        subprocess.Popen([str(TOOL), "loop", str(root), "--iterations", str(rounds), "--rows",
                          str(rows), "--dim", "32", "--bm25", "--seed", str(10 + me),
                          "--first-id", str(1000 * (me + 1) * 100), "--barrier", str(barrier),
                          "--peers", "2", "--me", str(me)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for me in range(2)
    ]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    for r in results:
        assert r["refused"] == 0 and r["errors"] == [], r
        assert r["committed"] == rounds
    committed_rows = 10 + sum(r["rows"] for r in results)

    version = (root / "default/table/metadata/version-hint.text").read_text().strip()
    table = StaticTable.from_metadata(str(root / f"default/table/metadata/v{version}.metadata.json"))
    scanned = table.scan().to_arrow()
    assert scanned.num_rows == committed_rows
    assert len(set(scanned.column("id").to_pylist())) == committed_rows
    assert len(table.metadata.snapshots) == 1 + 2 * rounds
    # Both writers of a round were opened on the same snapshot, so one of
    # them landed on top of the other's commit: its snapshot's parent is not
    # the snapshot it was opened on, and nothing of the other was lost.
    parents = [s.parent_snapshot_id for s in table.metadata.snapshots[1:]]
    assert parents == [s.snapshot_id for s in table.metadata.snapshots[:-1]]

    assert tool("bm25", root)["num_docs"] == committed_rows

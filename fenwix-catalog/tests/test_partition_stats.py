"""The partition statistics file, read by pyarrow."""
import os
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

BIN = os.path.join(
    os.environ.get(
        "FENWIX_BUILD_DIR",
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"),
    ),
    "bin",
)
TOOL = os.path.join(BIN, "fenwix_catalog_tool")

pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="fenwix_catalog_tool not built")


def stats(tmp_path, field, *entries):
    out = tmp_path / "ps.parquet"
    subprocess.run([TOOL, "partition-stats", str(out), field, *entries], check=True)
    return pq.read_table(out)


def test_schema_is_required_struct_with_one_nullable_utf8_child(tmp_path):
    t = stats(tmp_path, "region", "a:10:100")
    assert t.schema == pa.schema([
        pa.field("partition", pa.struct([pa.field("region", pa.utf8(), nullable=True)]), nullable=False),
        pa.field("record_count", pa.int64(), nullable=False),
        pa.field("file_count", pa.int64(), nullable=False),
        pa.field("total_size_bytes", pa.int64(), nullable=False),
    ])
    # The Parquet schema itself, not only the embedded Arrow schema.
    pf = pq.ParquetFile(tmp_path / "ps.parquet")
    assert pf.schema.column(0).path == "partition.region"
    assert pf.schema.column(0).max_definition_level == 1
    assert pf.schema.column(1).max_definition_level == 0


@pytest.mark.parametrize("entries,rows", [
    # grouping and summing
    (["a:10:100", "b:20:200", "a:30:300"],
     [("a", 40, 2, 400), ("b", 20, 1, 200)]),
    # an absent value and the empty text are one group, first, written as null
    (["x:1:5", "-:2:6", ":3:7"],
     [(None, 5, 2, 13), ("x", 1, 1, 5)]),
    # byte order, not numeric order
    (["9:1:1", "100:1:1", "10:1:1"],
     [("10", 1, 1, 1), ("100", 1, 1, 1), ("9", 1, 1, 1)]),
    # multi-byte UTF-8 sorts after ASCII by bytes
    (["\u00e9:1:1", "z:1:1"],
     [("z", 1, 1, 1), ("\u00e9", 1, 1, 1)]),
    # a joined multi-field key stays one text
    (["1\u001feu:4:40"], [("1\u001feu", 4, 1, 40)]),
    # no entries: a valid, empty file
    ([], []),
])
def test_rows(tmp_path, entries, rows):
    t = stats(tmp_path, "k", *entries)
    got = [(r["partition"]["k"], r["record_count"], r["file_count"], r["total_size_bytes"])
           for r in t.to_pylist()]
    assert got == rows
    assert t.column("partition").null_count == 0


def test_commits_of_a_partitioned_table_count_the_whole_snapshot(tmp_path):
    """The file a commit writes, found through the table metadata."""
    import json
    root = tmp_path / "wh"
    subprocess.run([TOOL, "create", str(root), "--columns", "id:long,region:string",
                    "--partition", "region:string"], check=True)
    for args in (["/d/a:10:eu", "/d/b:20:us"], ["/d/c:5:eu", "/d/e:1"]):
        subprocess.run([TOOL, "append", str(root), *args], check=True, capture_output=True)
    meta_dir = root / "default" / "table" / "metadata"
    n = (meta_dir / "version-hint.text").read_text()
    meta = json.loads((meta_dir / f"v{n}.metadata.json").read_text())
    current = meta["current-snapshot-id"]
    refs = [r for r in meta["partition-statistics"] if r["snapshot-id"] == current]
    assert len(refs) == 1
    path = refs[0]["statistics-path"]
    assert path == str(meta_dir / f"partition-stats-{current}.parquet")
    assert refs[0]["file-size-in-bytes"] == os.path.getsize(path)
    t = pq.read_table(path)
    assert t.schema.field("partition").type == pa.struct([pa.field("region", pa.utf8())])
    got = [(r["partition"]["region"], r["record_count"], r["file_count"]) for r in t.to_pylist()]
    assert got == [(None, 1, 1), ("eu", 15, 2), ("us", 20, 1)]

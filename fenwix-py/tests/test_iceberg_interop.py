"""Tables that other Iceberg readers read as _fenwix does: a lost version
hint, damaged metadata, batch columns in the table's own types, every schema
column in every file, the metadata fields the Iceberg spec requires, and the
inputs that would break a table for every reader."""
import json
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from test_field_ids import metadata_file, readers

E = [[1, 0, 0, 0], [0, 1, 0, 0]]


def meta_dir(root):
    return os.path.join(root, "default", "table", "metadata")


def write(fx, root, texts, extra=None, **kw):
    w = fx.TableWriter(root, dim=4, **kw)
    w.write_batch(texts, [E[i % 2] for i in range(len(texts))], extra_columns=extra)
    return w.commit()


def scan(root, columns):
    StaticTable, con = readers()
    t = StaticTable.from_metadata(metadata_file(root))
    got = t.scan(selected_fields=tuple(columns)).to_arrow().to_pydict()
    ours = sorted(zip(*[got[c] for c in columns]))
    sql = f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}')"
    assert sorted(con.execute(sql).fetchall()) == ours
    return ours


def fetched(fx, root, columns):
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=100))).read_all()
    return sorted(zip(*[rows.column(c).to_pylist() for c in columns]))


def test_missing_version_hint_keeps_the_table(fx, tmp_path):
    root = str(tmp_path / "t")
    for i in range(3):
        write(fx, root, [f"r{i}a", f"r{i}b"])
    uuid = json.load(open(metadata_file(root)))["table-uuid"]
    os.remove(os.path.join(meta_dir(root), "version-hint.text"))
    assert len(fx.search(root, [1, 0, 0, 0], top_k=10)) == 6
    write(fx, root, ["r3a", "r3b"])
    doc = json.load(open(metadata_file(root)))
    assert doc["table-uuid"] == uuid and len(doc["snapshots"]) == 4
    assert scan(root, ["text"]) == sorted((f"r{i}{s}",) for i in range(4) for s in "ab")


@pytest.mark.parametrize("key,value,error", [
    ("format-version", 4, "unsupported format version: 4"),
    ("current-schema-id", 9, "current schema not found in metadata"),
])
def test_damaged_metadata_is_refused(fx, tmp_path, key, value, error):
    root = str(tmp_path / "t")
    write(fx, root, ["a", "b"], {"n": [1, 2]})
    path = metadata_file(root)
    doc = json.load(open(path))
    doc[key] = value
    open(path, "w").write(json.dumps(doc, indent=2))
    before = sorted(os.listdir(meta_dir(root)))
    with pytest.raises(ValueError, match=error):
        fx.TableWriter(root, dim=4)
    with pytest.raises(ValueError, match=error):
        fx.add_column(root, "x", "string")
    with pytest.raises(ValueError, match=error):
        fx.search(root, [1, 0, 0, 0])
    assert sorted(os.listdir(meta_dir(root))) == before

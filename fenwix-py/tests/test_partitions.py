"""A data file's partition tuple is the transform of its rows' own values,
so the filtered scans of pyiceberg and duckdb, which prune by that tuple,
find every row; rows that disagree with each other or with the writer's
value are refused, and so is a spec whose transform the writer cannot
compute."""
import json
import os

import fastavro
import pytest

from test_field_ids import metadata_file, readers

E = [[1, 0, 0, 0], [0, 1, 0, 0]]


def partitions(root):
    """The partition record of every live data-file entry (fastavro)."""
    m = json.load(open(metadata_file(root)))
    snap = next(s for s in m["snapshots"] if s["snapshot-id"] == m["current-snapshot-id"])
    out = []
    for mf in fastavro.reader(open(snap["manifest-list"].removeprefix("file://"), "rb")):
        if mf.get("content", 0) != 0:
            continue
        for e in fastavro.reader(open(mf["manifest_path"].removeprefix("file://"), "rb")):
            if e["status"] != 2:
                out.append(e["data_file"]["partition"])
    return sorted(out, key=repr)


def filtered(root, column, value, columns):
    """(pyiceberg rows, duckdb rows) of the scan `column = value` (IS NULL for None)."""
    StaticTable, con = readers()
    from pyiceberg.expressions import EqualTo, IsNull
    t = StaticTable.from_metadata(metadata_file(root))
    expr = IsNull(column) if value is None else EqualTo(column, value)
    got = t.scan(row_filter=expr, selected_fields=tuple(columns)).to_arrow().to_pydict()
    ice = sorted(zip(*[got[c] for c in columns]))
    where = f"{column} IS NULL" if value is None else f"{column} = ?"
    sql = f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}') WHERE {where}"
    duck = sorted(con.execute(sql, [] if value is None else [value]).fetchall())
    return ice, duck


def test_rows_decide_the_partition(fx, tmp_path):
    root = str(tmp_path / "t")
    # A writer given no value files each batch under its rows' region; the
    # value "" is a partition of its own, not null.
    w = fx.TableWriter(root, dim=4, partition_by="region", partition_column_type="string")
    w.write_batch(["a", "b"], E, extra_columns={"region": ["us", "us"]})
    w.write_batch(["c", "d"], E, extra_columns={"region": ["eu", "eu"]})
    w.write_batch(["e", "f"], E, extra_columns={"region": ["", ""]})
    w.write_batch(["g", "h"], E, extra_columns={"region": [None, None]})
    w.commit()
    # A writer given a value fills the column of batches that lack it.
    w = fx.TableWriter(root, dim=4, partition_by="region", partition_value="eu",
                       partition_column_type="string")
    w.write_batch(["i", "j"], E)
    w.commit()
    assert partitions(root) == sorted([{"region": v} for v in ["us", "eu", "", None, "eu"]], key=repr)
    cols = ["text", "region"]
    assert filtered(root, "region", "us", cols) == ([("a", "us"), ("b", "us")],) * 2
    want = [("c", "eu"), ("d", "eu"), ("i", "eu"), ("j", "eu")]
    assert filtered(root, "region", "eu", cols) == (want, want)
    assert filtered(root, "region", "", cols) == ([("e", ""), ("f", "")],) * 2
    assert filtered(root, "region", None, cols) == ([("g", None), ("h", None)],) * 2
    # Our own pruning by partition agrees.
    hits = fx.search(root, [1, 0, 0, 0], top_k=20, partition_filter="eu")
    assert len(hits) == 4


def test_truncate_and_several_fields(fx, tmp_path):
    root = str(tmp_path / "t")
    fields = [("region", "identity", "string"), ("n", "truncate[10]", "long")]
    w = fx.TableWriter(root, dim=4, partition_fields=fields, partition_values={"region": "eu"})
    w.write_batch(["a", "b"], E, extra_columns={"n": [123, 125]})
    w.write_batch(["c", "d"], E, extra_columns={"n": [-7, -1], "region": ["eu", "eu"]})
    w.commit()
    assert partitions(root) == [{"region": "eu", "n": -10}, {"region": "eu", "n": 120}]
    cols = ["text", "region", "n"]
    assert filtered(root, "n", 123, cols) == ([("a", "eu", 123)],) * 2
    assert filtered(root, "n", -7, cols) == ([("c", "eu", -7)],) * 2
    assert filtered(root, "region", "eu", cols)[0] == [
        ("a", "eu", 123), ("b", "eu", 125), ("c", "eu", -7), ("d", "eu", -1)]
    assert len(fx.search(root, [1, 0, 0, 0], top_k=20, partition_filter="eu\x1f120")) == 2


@pytest.mark.parametrize("kwargs, extra, text", [
    (dict(partition_by="region", partition_value="eu"), {"region": ["us", "us"]},
     "partition value 'eu' given for column 'region' does not match the rows, which fall under 'us'"),
    (dict(partition_by="region"), {"region": ["us", "eu"]},
     "the rows of one batch fall into two partitions of field 'region': 'us' and 'eu'"),
    (dict(partition_by="region"), {"region": ["us", None]},
     "the rows of one batch fall into two partitions of field 'region': 'us' and null"),
    (dict(partition_fields=[("n", "truncate[10]", "long")]), {"n": [9, 10]},
     "fall into two partitions of field 'n': '0' and '10'"),
    (dict(partition_fields=[("n", "identity", "long")], partition_values={"n": "x"}), None,
     "partition value 'x' for column 'n' is not a valid long"),
])
def test_rows_that_disagree_are_refused(fx, tmp_path, kwargs, extra, text):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4, partition_column_type="string", **kwargs)
    before = os.listdir(os.path.join(root, "default", "table", "metadata"))
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        w.write_batch(["a", "b"], E, extra_columns=extra)
    assert not os.path.exists(os.path.join(root, "default", "table", "data"))
    w.commit()
    assert os.listdir(os.path.join(root, "default", "table", "metadata")) == before


@pytest.mark.parametrize("transform, column_type", [
    ("bucket[4]", "long"), ("day", "date"), ("year", "timestamp"), ("identity", "double"),
    ("truncate[0]", "string"), ("void", "string"),
])
def test_transforms_the_writer_cannot_compute_are_refused_at_create(fx, tmp_path, transform,
                                                                    column_type):
    root = str(tmp_path / "t")
    text = f"partition transform '{transform}' of {column_type} column 'c' is not supported"
    spec = json.dumps([["c", transform, column_type]])
    with pytest.raises(ValueError, match=text.replace("[", r"\[").replace("]", r"\]")):
        fx.create_table(root, 4, partition_fields_json=spec)
    with pytest.raises(ValueError, match=text.replace("[", r"\[").replace("]", r"\]")):
        fx.TableWriter(root, dim=4, partition_fields=[("c", transform, column_type)])
    assert not os.path.exists(os.path.join(root, "default"))

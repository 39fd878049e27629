"""Deletes that every reader applies alike: equality deletes are matched by
the field ids they name, so a rename keeps the rows deleted in our search
and fetch as in duckdb (pyiceberg refuses equality deletes)."""
import pyarrow as pa

from test_field_ids import metadata_file, readers

E = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def ours(fx, root, columns):
    hits = fx.search(root, [1, 0, 0, 0], top_k=20)
    rows = pa.ipc.open_file(pa.BufferReader(fx.search_with_data(root, [1, 0, 0, 0], top_k=20))).read_all()
    assert len(hits) == rows.num_rows
    return sorted(zip(*[rows.column(c).to_pylist() for c in columns]))


def duck(root, columns):
    _, con = readers()
    return sorted(con.execute(
        f"SELECT {', '.join(columns)} FROM iceberg_scan('{metadata_file(root)}')").fetchall())


def test_equality_deletes_survive_a_rename(fx, tmp_path):
    root = str(tmp_path / "t")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["a", "b", "c", "d"], E, extra_columns={"label": ["x", "y", "x", "z"]})
    w.commit()
    fx.delete_where(root, "label", ["x"])
    live = [("b", "y"), ("d", "z")]
    assert ours(fx, root, ["text", "label"]) == live
    fx.rename_column(root, "label", "tag")
    assert ours(fx, root, ["text", "tag"]) == live
    assert duck(root, ["text", "tag"]) == live
    # A new column that takes the old name is another column: the delete
    # does not apply to it.
    fx.add_column(root, "label", "string")
    w = fx.TableWriter(root, dim=4)
    w.write_batch(["e"], [[1, 0, 0, 0]], extra_columns={"tag": ["w"], "label": ["x"]})
    w.commit()
    live = [("b", "y", None), ("d", "z", None), ("e", "w", "x")]
    assert ours(fx, root, ["text", "tag", "label"]) == live
    assert duck(root, ["text", "tag", "label"]) == live
